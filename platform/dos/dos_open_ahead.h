#pragma once
// Host files opened ahead of the program on a thread of their own: while the program works on
// one file (a backup compressing it), the next few it names are opened, looked at and their
// first block read, so that the host's work on them overlaps the program's. The queue is short
// (a few files and their first blocks). Only what reading does is done ahead: nothing here
// changes a file.
#include <sys/stat.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dos/host_fd.h"

namespace dos::detail {

// The extended attribute that holds a file's stored bits, as the host gave it. Room for the
// longest record of a cleared archive bit (every number at its widest).
struct StoredText {
    static constexpr size_t Bytes = 192;
    ssize_t length = -1; // what the host returned: -1 for none (or an error)
    std::array<char, Bytes> text{};
};
StoredText stored_text_of(int fd);

class OpenAhead {
  public:
    // Files queued at most: enough that the thread is woken seldom, since each waking costs
    // the caller about as much as a small file's host calls; fewer where the limit of open
    // files is low, so that the program's own opens never fail for the fds held here.
    static constexpr size_t MostQueuedFiles = 32;
    static size_t queued_files_allowed();

    // One file, once the thread has been at it. A file that could not be opened, or that is no
    // regular file, has no fd: whoever wants it opens it again, so that the host says why.
    struct File {
        std::string host;
        UniqueFd fd;
        struct stat status {};
        StoredText stored;
        bool stored_stale = false; // stored bits were written since they were read here
        // Its first bytes (the read-ahead's worth), read once the status was taken; false: the
        // read failed, and is left to be done again. The block is always whole, so that no
        // block is cleared again when it is used for another file.
        bool block_read = false;
        std::vector<uint8_t> block;
        size_t block_count = 0;
    };

    // The thread starts with every signal blocked, so that signals reach the program's own.
    OpenAhead();
    // Lets go of what is queued, then stops the thread.
    ~OpenAhead();
    OpenAhead(const OpenAhead&) = delete;
    OpenAhead& operator=(const OpenAhead&) = delete;

    // Queues a host path; false when the queue is full.
    bool queue(const std::string& host);
    // The queued file of that path, once the thread has done it, with those queued before it
    // let go of; null when it is not queued (and then nothing queued is let go of) or when the
    // thread has not begun it (and then the caller is to open it itself).
    std::unique_ptr<File> take(const std::string& host);
    // Lets go of everything queued.
    void forget();
    // A block no longer needed, kept for a later file.
    void give_back(std::vector<uint8_t> block);
    // Stored bits were written (of any file: a hard link may be one opened ahead): those read
    // ahead before are out of date.
    void forget_stored_bits();
    // The fd of a file opened ahead that was only read, closed by the thread when it next
    // runs: such a close has nothing to report.
    void close_later(int fd);

  private:
    void run();
    size_t queued() const; // under the lock

    const size_t queued_files_ = queued_files_allowed();
    // A waiting thread is woken once this many files wait for it: waking it for each file
    // costs the caller more than the thread saves it.
    const size_t waking_files_ = (queued_files_ + 1) / 2;
    std::mutex mutex_;
    std::condition_variable queued_; // a file was queued, or the thread is to stop
    // In the order queued: the files done, the one the thread works on, those not begun.
    std::deque<std::unique_ptr<File>> finished_;
    std::string working_; // its path; empty when the thread waits
    bool idle_ = false;   // the thread waits for files
    bool drop_working_ = false;
    bool working_stored_stale_ = false;
    std::deque<std::unique_ptr<File>> waiting_;
    std::vector<std::vector<uint8_t>> spare_;
    std::vector<UniqueFd> closing_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace dos::detail
