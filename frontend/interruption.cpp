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

constexpr int StopSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t g_stop_signal = 0;
// A pipe the handler writes to and nobody reads: a prompt polls its read end, which stays
// readable once a cancel is requested, so no signal is lost between a check and a wait.
int g_wake[2] = {-1, -1};
struct sigaction g_previous[std::size(StopSignals)];

std::vector<std::string>& registered() {
    static std::vector<std::string> paths;
    return paths;
}

void on_stop_signal(int signal) {
    const int saved_errno = errno;
    if (g_stop_signal == 0) g_stop_signal = signal;
    if (g_wake[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(g_wake[1], &byte, 1);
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
