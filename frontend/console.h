#pragma once
// The terminal side of both programs: messages, questions and the progress line. Without a
// terminal, or with --yes, nothing waits for a key and every question takes its safe answer.
// A signal that asks to stop while a prompt waits ends it with RunCancelled, the terminal as
// it was before the prompt.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace frontend {

enum class Interaction { Ask, NeverAsk };

// Text as it may reach a terminal, with every byte that could steer it written out as `ls -b`
// does: \a \b \t \n \v \f \r, other control bytes and bytes that are no UTF-8 (or encode a
// C1 control) as \ooo. Backslashes stay as they are: they separate DOS path names. Every
// message of the programs passes through it, so no stored name or host path reaches the
// terminal raw.
std::string shown(const std::string& text);
// The longest start of `text` (UTF-8, as shown() gives it) that fills at most `columns`
// columns of a terminal, cut between characters: wide characters take two, combining ones none.
std::string fitted_to_columns(const std::string& text, size_t columns);
// Flushes and closes standard output at the end of a run: the host's reason (an errno) for the
// first of the programs' writes there that failed, or 0 when everything reached it.
int finish_standard_output();

enum class Answer { No, Yes };
// The answer to a question asked of each of many things: yes or no to this one, or to this
// one and all that follow.
enum class EachAnswer { Yes, No, All, None };

class Console {
  public:
    Console(std::string program, Interaction interaction);

    bool interactive() const { return interactive_; }
    // Whether progress lines are rewritten in place (standard output is a terminal).
    bool progress_in_place() const { return progress_in_place_; }
    // A line of the system's own texts, on standard output.
    void say(const std::string& line);
    // Our own diagnostics on stderr: "backup: <what>".
    void complain(const std::string& what);
    // A problem with one object in the system's own lines, as one message on stderr: the
    // first line after "backup: <object>: ", the others as they are.
    void complain_about(const std::string& object, const std::vector<std::string>& lines);
    // A progress line that a terminal rewrites in place (cut to the terminal's width, so that it
    // stays one line); plain lines otherwise.
    void progress(const std::string& line);
    void end_progress();
    // Asks a Y/N question; without interaction gives the safe answer.
    Answer ask(const std::string& question, Answer safe_answer);
    // Asks a question of one of many things, answered y, n, a (all) or N (none); without
    // interaction, or at the end of input, gives the safe answer for this one.
    EachAnswer ask_each(const std::string& question, Answer safe_answer);
    // "press a key": any key ends the wait, as does `arrived` (asked every second while no key
    // comes) once it returns true. False when no key can be had (no terminal) or input ended
    // (Ctrl-D).
    bool wait_for_key(const std::string& prompt, const std::function<bool()>& arrived = {});
    // A drive letter answer (A or B); nothing without a terminal. The end of input cancels the
    // run (RunCancelled).
    std::optional<char> ask_drive(const std::string& prompt);
    // Reads a line without echo (passwords); nothing without a terminal.
    std::optional<std::string> read_secret(const std::string& prompt);
    // How long the run has waited for the user so far: time that is no work of the run's.
    std::chrono::steady_clock::duration waited() const { return waited_; }

  private:
    std::optional<std::string> read_line(const std::function<void()>& show_again = {});
    std::string program_;
    bool interactive_;
    bool progress_open_ = false;
    bool progress_in_place_ = false; // standard output is a terminal (asked once)
    std::chrono::steady_clock::duration waited_{};
};

} // namespace frontend
