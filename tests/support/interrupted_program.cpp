/*
 * Starts a program in a forked child whose output comes back over a pipe or a pseudo-terminal, and
 * interrupts it once a given text has appeared. A single poll loop gathers the output, fires the
 * interruption, collects the child's status and watches the deadline. It normally ends only when
 * the child has been reaped and its output is drained, because either can happen first.
 */
#include "tests/support/interrupted_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace qvtest {

namespace {

// Both flags must be set: a password prompt that turns off only ECHO already gives false, as does
// a descriptor whose settings cannot be read.
bool echo_of(int terminal) {
    termios settings{};
    return ::tcgetattr(terminal, &settings) == 0 &&
           (settings.c_lflag & (ECHO | ICANON)) == (ECHO | ICANON);
}

// Runs after the fork, so the caller's own environment stays as it was. Removal follows setting,
// so a name in both lists ends up unset.
[[noreturn]] void exec_child(const std::vector<std::string>& argv,
                             const std::vector<std::pair<std::string, std::string>>& environment,
                             const std::vector<std::string>& unset) {
    for (const auto& [name, value] : environment)
        ::setenv(name.c_str(), value.c_str(), 1);
    for (const auto& name : unset)
        ::unsetenv(name.c_str());
    exec_program(argv);
}

} // namespace

InterruptedRun run_interrupted(const std::vector<std::string>& argv, Terminal terminal,
                               const Interruption& interruption,
                               const std::vector<std::pair<std::string, std::string>>& environment,
                               const std::vector<std::string>& unset, int timeout_seconds) {
    InterruptedRun result;
    // `output` is what this side reads; `inner` is the program's end (the terminal it runs on).
    int output = -1, inner = -1;
    if (terminal == Terminal::Pseudo) {
        if (::openpty(&output, &inner, nullptr, nullptr, nullptr) != 0) return result;
    } else {
        int fds[2];
        if (::pipe(fds) != 0) return result;
        output = fds[0];
        inner = fds[1];
    }
    const pid_t child = ::fork();
    if (child == 0) {
        // setsid comes first because TIOCSCTTY needs a session leader without a controlling
        // terminal. Without that terminal a typed Ctrl-C would not reach the program as SIGINT.
        if (terminal == Terminal::Pseudo) {
            ::setsid();
            ::ioctl(inner, TIOCSCTTY, 0);
            ::dup2(inner, STDIN_FILENO);
        } else {
            ::dup2(::open("/dev/null", O_RDONLY), STDIN_FILENO);
        }
        ::dup2(inner, STDOUT_FILENO);
        ::dup2(inner, STDERR_FILENO);
        ::close(output);
        ::close(inner);
        exec_child(argv, environment, unset);
    }
    // The terminal's far end stays open here so that its settings outlive the program.
    if (terminal == Terminal::None) ::close(inner);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    int status = 0;
    bool ended = false;
    for (;;) {
        pollfd p{output, POLLIN, 0};
        const int ready = ::poll(&p, 1, 20);
        // A pipe reports its end with a read of 0 bytes. The pseudo-terminal gives no such end
        // while `inner` is open here, so there a quiet 20 ms poll after the exit counts as
        // drained.
        bool drained = false;
        if (ready > 0) {
            char buffer[4096];
            const ssize_t n = ::read(output, buffer, sizeof buffer);
            if (n > 0)
                result.output.append(buffer, static_cast<size_t>(n));
            else
                drained = true;
        } else if (ended) {
            drained = true; // the program is gone and nothing more came
        }
        // The whole output is searched, so a text split over two reads is still found. Only a
        // successful send sets signal_sent.
        if (!result.signal_sent &&
            result.output.find(interruption.when_output_shows) != std::string::npos) {
            if (interruption.at_trigger) interruption.at_trigger();
            // Read before the signal goes out, since the program may restore the terminal while
            // handling it.
            if (terminal == Terminal::Pseudo) result.echo_at_trigger = echo_of(inner);
            if (interruption.signal == TypeControlC) {
                // The terminal turns this byte into SIGINT for its foreground process group,
                // unless the program has switched signal keys off.
                const char control_c = 0x03;
                result.signal_sent = ::write(output, &control_c, 1) == 1;
            } else {
                result.signal_sent = ::kill(child, interruption.signal) == 0;
            }
        }
        if (!ended && ::waitpid(child, &status, WNOHANG) == child) ended = true;
        if (ended && drained) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            // The killed child is reaped here, so a timed-out run reports 128 + 9 = 137.
            if (!ended) ::waitpid(child, &status, 0);
            result.output += "\n[timed out]";
            ended = true;
            break;
        }
    }
    // The settings must be read before the last descriptor of the terminal's inner end is closed.
    if (terminal == Terminal::Pseudo) {
        result.echo_after = echo_of(inner);
        ::close(inner);
    }
    ::close(output);
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

} // namespace qvtest
