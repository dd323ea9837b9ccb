/*
 * Starts programs with fork and execv, gathers their output and error text as one string, and
 * reports the exit status as a shell would. Plain runs read a pipe to its end before reaping the
 * child. Interactive runs read a pseudo-terminal and, after each read, look for the next prompt of
 * the script and type its answer.
 */
#include "tests/support/program_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace qvtest {

namespace {

// An exit code passes through unchanged; death by signal 15 gives 128 + 15 = 143.
int exit_status_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// The pointers lead into the strings of argv, which must outlive the result. execv needs the
// closing null.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv)
        out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

} // namespace

[[noreturn]] void exec_program(const std::vector<std::string>& argv) {
    auto args = c_argv(argv);
    ::execv(args[0], args.data());
    // Reached only if execv fails. _Exit skips the exit handlers and buffer flushing inherited
    // from the test process, which could otherwise print its pending output twice.
    std::_Exit(127);
}

ProgramResult run_program(const std::vector<std::string>& argv,
                          const std::vector<std::pair<std::string, std::string>>& environment) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        const int null_fd = ::open("/dev/null", O_RDONLY);
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::dup2(pipe_fds[1], STDERR_FILENO);
        ::close(pipe_fds[0]);
        for (const auto& [name, value] : environment)
            ::setenv(name.c_str(), value.c_str(), 1);
        auto args = c_argv(argv);
        ::execv(args[0], args.data());
        std::_Exit(127);
    }
    ::close(pipe_fds[1]);
    ProgramResult result;
    char buffer[4096];
    // Reading comes before waitpid: a child that fills the pipe blocks until someone reads, so
    // waiting first could hang both sides. The end is seen only because the parent has closed its
    // own write end.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        result.output.append(buffer, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    result.exit_status = exit_status_of(status);
    return result;
}

ProgramResult run_program_at(std::vector<std::string> argv, const char* moment) {
    if (moment != nullptr) argv.insert(argv.begin(), {"/usr/bin/faketime", moment});
    // A sanitizer runtime would otherwise refuse the preloaded clock library.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The colon separates options, so settings already in the variable are kept.
    const std::string asan_options = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
    return run_program(argv, {{"TZ", "UTC"}, {"ASAN_OPTIONS", asan_options}});
}

// forkpty gives the child the terminal as its input, output, error and controlling terminal. If
// the fork fails, the result keeps exit status -1 and no output.
ProgramResult run_interactive(const std::vector<std::string>& argv,
                              const std::vector<PromptAnswer>& script, int timeout_seconds) {
    int master = -1;
    const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (child < 0) return {};
    if (child == 0) {
        auto args = c_argv(argv);
        ::execv(args[0], args.data());
        std::_Exit(127);
    }
    ProgramResult result;
    // The search resumes behind the last prompt found, so a question asked twice needs two script
    // entries, and each is answered at its own appearance.
    size_t next = 0, searched_from = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            result.output += "\n[timed out]";
            break;
        }
        pollfd p{master, POLLIN, 0};
        // The 100 ms limit brings a silent program back to the deadline check.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        // On Linux this read fails with an error, not 0, once the program's end is closed, hence
        // the test for both.
        if (n <= 0) break; // the child closed the terminal
        result.output.append(buffer, static_cast<size_t>(n));
        // One read can bring several prompts. A prompt that is only partly there is looked for
        // again after the next read.
        while (next < script.size()) {
            const size_t at = result.output.find(script[next].prompt, searched_from);
            if (at == std::string::npos) break;
            searched_from = at + script[next].prompt.size();
            if (script[next].before_answer) script[next].before_answer();
            // End of input (Ctrl-D) is typed alone, as a user types it.
            const bool alone =
                script[next].answer == EndOfInput || script[next].typed == Typed::Keys;
            // "yes" is sent as "yes" and a newline, which a terminal in line mode needs before it
            // passes the text on.
            const std::string line = alone ? script[next].answer : script[next].answer + "\n";
            if (::write(master, line.data(), line.size()) < 0) break;
            ++next;
        }
    }
    ::close(master);
    int status = 0;
    ::waitpid(child, &status, 0);
    result.exit_status = exit_status_of(status);
    return result;
}

} // namespace qvtest
