// A disk request on a terminal that a watch on the drive can end: the request goes on when the
// watch sees a disk come in, and a key still ends it while the watch sees nothing.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "frontend/console.h"

namespace {

constexpr const char* Prompt = "Insert disk 2 in drive A:, and press a key...";

struct Waited {
    int exit_status = -1;
    std::string output;
};

// Runs the key wait in a child on a pseudo-terminal; the watch reports a disk on its
// `arrives_at`-th poll (never when 0); `keys` are typed once the prompt shows. The child's
// exit status is 0 when the wait went on, 1 when it gave up, 2 when the watch was polled
// again after it had reported the disk.
Waited wait_in_terminal(int arrives_at, const std::string& keys) {
    int master = -1;
    const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (child == 0) {
        frontend::Console console("backup", frontend::Interaction::Ask);
        int polls = 0;
        bool polled_after_arrival = false;
        const bool went_on = console.wait_for_key(Prompt, [&] {
            if (arrives_at != 0 && polls >= arrives_at) polled_after_arrival = true;
            return ++polls == arrives_at;
        });
        ::_exit(polled_after_arrival ? 2 : went_on ? 0 : 1);
    }
    Waited waited;
    if (child < 0) return waited;
    bool typed = keys.empty();
    for (;;) {
        pollfd ready{master, POLLIN, 0};
        if (::poll(&ready, 1, 20000) <= 0) break; // a wait that never ends fails below
        char bytes[256];
        const ssize_t n = ::read(master, bytes, sizeof bytes);
        if (n <= 0) break;
        waited.output.append(bytes, static_cast<size_t>(n));
        if (!typed && waited.output.find(Prompt) != std::string::npos) {
            typed = ::write(master, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
        }
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(master);
    if (WIFEXITED(status)) waited.exit_status = WEXITSTATUS(status);
    return waited;
}

TEST(DiskArrival, WatchOrKeyEndsTheRequest) {
    struct Case {
        const char* what;
        int arrives_at;
        std::string keys;
        int exit_status;
    } cases[] = {
        {"a disk seen on the second poll, no key", 2, "", 0},
        {"a key while the watch sees nothing", 0, "x", 0},
        {"Ctrl-D while the watch sees nothing", 0, "\x04", 1},
    };
    for (const Case& c : cases) {
        const Waited waited = wait_in_terminal(c.arrives_at, c.keys);
        EXPECT_EQ(waited.exit_status, c.exit_status) << c.what << ": " << waited.output;
        EXPECT_NE(waited.output.find(Prompt), std::string::npos) << c.what;
    }
}

} // namespace
