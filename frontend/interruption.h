#pragma once
// How a run is stopped from outside: SIGINT, SIGTERM, SIGHUP and SIGPIPE (whoever read the
// output has gone, as `restore --list | head` does) only ask for a cancel, which the runs honour
// at their next safe point (between engine calls, at a record boundary, in a prompt). What a run
// leaves on the host while it works is registered here, so that every way out removes it.
// While a prompt holds the terminal in a mode of its own, Ctrl-Z puts the terminal back before
// the program stops and takes the prompt's mode again when it goes on.
#include <termios.h>

#include <exception>
#include <string>

namespace frontend {

// Thrown when a run cannot go on (the user said no, a signal asked to stop, or no disk can be
// had); the run reports it and exits with Cancelled.
class RunCancelled : public std::exception {
  public:
    const char* what() const noexcept override { return "cancelled"; }
};

// Installs the handlers for the life of the program's main and, when it ends, removes every
// path still registered. The handlers restart interrupted host calls, so that no engine file
// operation fails half-way; a prompt waits on cancel_wake_descriptor() as well as on its input.
// A run that lost its reader ends, once clean, by SIGPIPE as any program in a pipe does.
class InterruptionHandlers {
  public:
    InterruptionHandlers();
    ~InterruptionHandlers();
    InterruptionHandlers(const InterruptionHandlers&) = delete;
    InterruptionHandlers& operator=(const InterruptionHandlers&) = delete;
};

// Whether a signal asked the run to stop.
bool cancel_requested();
// Throws RunCancelled when a signal asked the run to stop: the check of a safe point.
void stop_if_cancel_requested();
// Readable from the moment a cancel is requested on; -1 without installed handlers.
int cancel_wake_descriptor();
// Whether the cancel came from a reader of standard output that went away: nothing more can be
// told there, and nothing is to be told elsewhere.
bool output_reader_gone();

// The terminal of standard input in a prompt's mode for as long as this lives. A stop (Ctrl-Z)
// meanwhile gives the shell the terminal as it was; on going on, the prompt's mode is taken
// again and resumed_descriptor() becomes readable, so that the prompt can show itself again.
class HeldTerminal {
  public:
    HeldTerminal(const termios& before, const termios& during);
    ~HeldTerminal();
    HeldTerminal(const HeldTerminal&) = delete;
    HeldTerminal& operator=(const HeldTerminal&) = delete;
};
// Readable after the program went on from a stop while a terminal was held; take_resumed()
// empties it.
int resumed_descriptor();
bool take_resumed();

// A path removed on the way out unless it is kept first: a temporary file of the run's own, or
// a file being written under a temporary name before it is moved into place. The registry holds
// it until keep() or the owner's end (which removes it), and the program's end removes what an
// owner never saw to.
class RemovedUnlessKept {
  public:
    explicit RemovedUnlessKept(std::string path);
    ~RemovedUnlessKept();
    RemovedUnlessKept(const RemovedUnlessKept&) = delete;
    RemovedUnlessKept& operator=(const RemovedUnlessKept&) = delete;
    const std::string& path() const { return path_; }
    // The path is the caller's again (renamed into place, or already removed).
    void keep();

  private:
    std::string path_;
    bool kept_ = false;
};

// The same registry without an owner object; folders are removed with what they hold.
void remove_on_exit(const std::string& path);
void keep_on_exit(const std::string& path);
// Removes every registered path, the most recently registered first.
void remove_registered_paths();

} // namespace frontend
