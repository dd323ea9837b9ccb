#include "platform/dos/dos_open_ahead.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/dos/dos_internal.h"
#include "platform/dos/host_thread.h"

namespace dos::detail {

namespace {

// Opens, looks at and reads the head of one file, as the program's own calls would.
void prepare(OpenAhead::File& file, std::vector<uint8_t> block) {
    file.fd.reset(::open(file.host.c_str(), HostReadFlags));
    if (!file.fd.valid()) return;
    if (::fstat(file.fd.get(), &file.status) != 0 || !S_ISREG(file.status.st_mode)) {
        file.fd.reset();
        return;
    }
    file.stored = stored_text_of(file.fd.get());
    block.resize(ReadAhead::Bytes);
    size_t done = 0;
    while (done < block.size()) {
        const ssize_t got = ::pread(file.fd.get(), block.data() + done, block.size() - done,
                                    static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return;
        // A regular file: a short read is its end.
        const bool short_read = static_cast<size_t>(got) < block.size() - done;
        done += static_cast<size_t>(got);
        if (short_read) break;
    }
    file.block = std::move(block);
    file.block_count = done;
    file.block_read = true;
}

} // namespace

StoredText stored_text_of(int fd) {
    StoredText stored;
    stored.length = ::fgetxattr(fd, StoredAttributeName, stored.text.data(), StoredText::Bytes - 1);
    return stored;
}

size_t OpenAhead::queued_files_allowed() {
    rlimit open_files{};
    if (::getrlimit(RLIMIT_NOFILE, &open_files) != 0 || open_files.rlim_cur == RLIM_INFINITY)
        return MostQueuedFiles;
    // An eighth of the limit, which leaves the rest to the walk's folders, the images and
    // whatever the program was started with.
    return std::clamp<size_t>(open_files.rlim_cur / 8, 1, MostQueuedFiles);
}

OpenAhead::OpenAhead() : thread_(thread_without_signals([this] { run(); })) {}

OpenAhead::~OpenAhead() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        waiting_.clear();
    }
    queued_.notify_all();
    thread_.join();
}

size_t OpenAhead::queued() const {
    return finished_.size() + (working_.empty() ? 0 : 1) + waiting_.size();
}

bool OpenAhead::queue(const std::string& host) {
    bool wake = false;
    {
        const std::lock_guard lock(mutex_);
        if (queued() >= queued_files_) return false;
        auto file = std::make_unique<File>();
        file->host = host;
        waiting_.push_back(std::move(file));
        wake = idle_ && waiting_.size() >= waking_files_;
    }
    if (wake) queued_.notify_one();
    return true;
}

std::unique_ptr<OpenAhead::File> OpenAhead::take(const std::string& host) {
    const auto named = [&](const std::unique_ptr<File>& file) { return file->host == host; };
    std::unique_lock lock(mutex_);
    for (;;) {
        // The thread does the files in order: once this one is done, those before it are too.
        if (const auto done = std::find_if(finished_.begin(), finished_.end(), named);
            done != finished_.end()) {
            std::unique_ptr<File> file = std::move(*done);
            finished_.erase(finished_.begin(), done + 1);
            return file;
        }
        // One the thread has not begun is done by the caller at once rather than waited for,
        // and so are the files before it, which are no longer wanted; the thread goes on with
        // those after it.
        if (const auto waiting = std::find_if(waiting_.begin(), waiting_.end(), named);
            waiting != waiting_.end()) {
            finished_.clear();
            drop_working_ = !working_.empty();
            waiting_.erase(waiting_.begin(), waiting + 1);
            const bool wake = idle_ && !waiting_.empty();
            lock.unlock();
            if (wake) queued_.notify_one();
            return nullptr;
        }
        if (working_ != host) return nullptr;
        // The thread is at it: a few host calls, not worth sleeping for.
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
    }
}

void OpenAhead::forget() {
    const std::lock_guard lock(mutex_);
    finished_.clear();
    waiting_.clear();
    drop_working_ = !working_.empty();
}

void OpenAhead::give_back(std::vector<uint8_t> block) {
    const std::lock_guard lock(mutex_);
    if (spare_.size() < queued_files_) spare_.push_back(std::move(block));
}

void OpenAhead::forget_stored_bits() {
    const std::lock_guard lock(mutex_);
    for (const auto& file : finished_)
        file->stored_stale = true;
    working_stored_stale_ = !working_.empty();
}

void OpenAhead::close_later(int fd) {
    const std::lock_guard lock(mutex_);
    closing_.emplace_back(fd);
}

void OpenAhead::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!closing_.empty()) {
            std::vector<UniqueFd> closing;
            closing.swap(closing_);
            lock.unlock();
            closing.clear();
            lock.lock();
            continue;
        }
        if (waiting_.empty() && !stopping_) {
            idle_ = true;
            queued_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
            idle_ = false;
        }
        if (stopping_) return;
        std::unique_ptr<File> file = std::move(waiting_.front());
        waiting_.pop_front();
        working_ = file->host;
        std::vector<uint8_t> block;
        if (!spare_.empty()) {
            block = std::move(spare_.back());
            spare_.pop_back();
        }
        lock.unlock();
        prepare(*file, std::move(block));
        lock.lock();
        working_.clear();
        file->stored_stale = working_stored_stale_;
        working_stored_stale_ = false;
        if (drop_working_)
            drop_working_ = false;
        else
            finished_.push_back(std::move(file));
    }
}

} // namespace dos::detail
