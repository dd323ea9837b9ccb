#include "frontend/interruption.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <vector>

namespace frontend {
namespace {

constexpr int StopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

volatile std::sig_atomic_t g_stop_signal = 0;
// A pipe the handler writes to and nobody reads: a prompt polls its read end, which stays
// readable once a cancel is requested, so no signal is lost between a check and a wait.
int g_wake[2] = {-1, -1};
struct sigaction g_previous[std::size(StopSignals)];

std::vector<std::string>& registered() {
    static std::vector<std::string> paths;
    return paths;
}

void signal_pipe(int end) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(end, &byte, 1);
}

void on_stop_signal(int signal) {
    const int saved_errno = errno;
    if (g_stop_signal == 0) g_stop_signal = signal;
    if (g_wake[1] >= 0) signal_pipe(g_wake[1]);
    errno = saved_errno;
}

// The terminal's two modes while a prompt holds it; read by the stop handler.
termios g_terminal_before{}, g_terminal_during{};
volatile std::sig_atomic_t g_terminal_held = 0;
int g_resumed[2] = {-1, -1};
struct sigaction g_previous_stop {};

// Ctrl-Z at a prompt: the shell gets the terminal as it was, the program stops by the same
// signal with its default action, and once it goes on the prompt's mode is taken again.
void on_terminal_stop(int signal) {
    const int saved_errno = errno;
    if (g_terminal_held != 0) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_terminal_before);
    struct sigaction stop {};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    struct sigaction ours {};
    ::sigaction(signal, &stop, &ours);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), signal); // stops here until SIGCONT
    ::sigaction(signal, &ours, nullptr);
    if (g_terminal_held != 0) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &g_terminal_during);
        if (g_resumed[1] >= 0) signal_pipe(g_resumed[1]);
    }
    errno = saved_errno;
}

void remove_path(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

} // namespace

InterruptionHandlers::InterruptionHandlers() {
    if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : StopSignals)
        sigaddset(&action.sa_mask, signal);
    for (size_t i = 0; i < std::size(StopSignals); ++i)
        ::sigaction(StopSignals[i], &action, &g_previous[i]);
}

InterruptionHandlers::~InterruptionHandlers() {
    remove_registered_paths();
    for (size_t i = 0; i < std::size(StopSignals); ++i)
        ::sigaction(StopSignals[i], &g_previous[i], nullptr);
    for (int& end : g_wake) {
        if (end >= 0) ::close(end);
        end = -1;
    }
    if (g_stop_signal == SIGPIPE) {
        // Clean now: end as a program whose reader went away ends, without a word.
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, SIGPIPE);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::raise(SIGPIPE);
    }
}

bool cancel_requested() {
    return g_stop_signal != 0;
}

void stop_if_cancel_requested() {
    if (cancel_requested()) throw RunCancelled();
}

int cancel_wake_descriptor() {
    return g_wake[0];
}

bool output_reader_gone() {
    return g_stop_signal == SIGPIPE;
}

HeldTerminal::HeldTerminal(const termios& before, const termios& during) {
    if (g_resumed[0] < 0 && ::pipe2(g_resumed, O_CLOEXEC | O_NONBLOCK) != 0)
        g_resumed[0] = g_resumed[1] = -1;
    g_terminal_before = before;
    g_terminal_during = during;
    g_terminal_held = 1;
    struct sigaction action {};
    action.sa_handler = on_terminal_stop;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTSTP, &action, &g_previous_stop);
}

HeldTerminal::~HeldTerminal() {
    ::sigaction(SIGTSTP, &g_previous_stop, nullptr);
    g_terminal_held = 0;
    take_resumed();
}

int resumed_descriptor() {
    return g_resumed[0];
}

bool take_resumed() {
    bool resumed = false;
    char bytes[16];
    while (g_resumed[0] >= 0 && ::read(g_resumed[0], bytes, sizeof bytes) > 0)
        resumed = true;
    return resumed;
}

RemovedUnlessKept::RemovedUnlessKept(std::string path) : path_(std::move(path)) {
    remove_on_exit(path_);
}

RemovedUnlessKept::~RemovedUnlessKept() {
    if (kept_) return;
    keep_on_exit(path_);
    remove_path(path_);
}

void RemovedUnlessKept::keep() {
    if (kept_) return;
    keep_on_exit(path_);
    kept_ = true;
}

void remove_on_exit(const std::string& path) {
    registered().push_back(path);
}

void keep_on_exit(const std::string& path) {
    auto& paths = registered();
    if (const auto at = std::find(paths.rbegin(), paths.rend(), path); at != paths.rend())
        paths.erase(std::next(at).base());
}

void remove_registered_paths() {
    auto& paths = registered();
    while (!paths.empty()) {
        remove_path(paths.back());
        paths.pop_back();
    }
}

} // namespace frontend
