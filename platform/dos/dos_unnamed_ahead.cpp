/*
 * Keeps a small stock of nameless files open in one folder, refilled by a thread while the caller
 * works. A take hands out a ready fd or, when folder or mode differ from the last call, retires
 * the stock and points the thread at the new place. The thread makes its host calls with the mutex
 * released, so a take does not wait for them.
 */
#include "platform/dos/dos_unnamed_ahead.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/dos/host_thread.h"

namespace dos::detail {

namespace {

void close_all(const std::vector<int>& fds) {
    for (const int fd : fds)
        ::close(fd);
}

} // namespace

// thread_ is declared last, so the mutex, condition and lists exist before run can touch them.
UnnamedAhead::UnnamedAhead() : thread_(thread_without_signals([this] { run(); })) {}

UnnamedAhead::~UnnamedAhead() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wanted_.notify_all();
    thread_.join();
    close_all(made_);
    close_all(unwanted_);
}

int UnnamedAhead::take(const SharedFd& folder, mode_t mode) {
    std::unique_lock lock(mutex_);
    if (folder_.valid() && folder_.get() == folder.get() && mode_ == mode) {
        if (made_.empty()) return -1;
        const int fd = made_.back();
        made_.pop_back();
        // Four ready files fall to two on the second take, which wakes the thread to fill up
        // again.
        const bool refill = made_.size() == Kept / 2;
        lock.unlock();
        if (refill) wanted_.notify_one();
        return fd;
    }
    unwanted_.insert(unwanted_.end(), made_.begin(), made_.end());
    made_.clear();
    folder_ = folder;
    mode_ = mode;
    refused_ = false;
    ++generation_;
    lock.unlock();
    wanted_.notify_one();
    return -1;
}

bool UnnamedAhead::has_work() const {
    return stopping_ || !unwanted_.empty() || (folder_.valid() && !refused_ && made_.size() < Kept);
}

void UnnamedAhead::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wanted_.wait(lock, [this] { return has_work(); });
        if (stopping_) return;
        if (!unwanted_.empty()) {
            const std::vector<int> closing = std::move(unwanted_);
            unwanted_.clear();
            lock.unlock();
            close_all(closing);
            lock.lock();
            continue;
        }
        // The copy keeps the folder open, and its fd number unused, while the file is made.
        const SharedFd folder = folder_;
        const mode_t mode = mode_;
        const uint64_t generation = generation_;
        lock.unlock();
        const int fd = ::openat(folder.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
        lock.lock();
        // Folder or mode changed during openat: the new fd goes to be closed, and a failure there
        // does not mark the new place refused.
        if (generation != generation_) {
            if (fd >= 0) unwanted_.push_back(fd);
        } else if (fd < 0) {
            refused_ = true;
        } else {
            made_.push_back(fd);
        }
    }
}

} // namespace dos::detail
