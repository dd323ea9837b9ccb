#pragma once
// Writes of host files done behind the caller, on a thread of their own, so that the work of
// making the data (expanding a restored file) and the host's work of taking them overlap.
// The caller gathers a file's bytes into blocks and queues each full one; the queue is short,
// so a caller faster than the host waits for it and memory stays a few blocks. Blocks are
// written in the order queued. Waiting for a file's blocks (settle) tells of the first write
// of it that failed, so that a failure is known before the file is closed; a file's blocks
// after a failed one are not written.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace dos::detail {

class WriteBehind {
  public:
    static constexpr size_t BlockBytes = 64 * 1024;
    static constexpr size_t QueuedBlocks = 4;

    // Bytes of one file to be written at an offset.
    struct Block {
        int fd = -1;
        uint32_t file = 0; // which file (of the caller's numbering) the block belongs to
        int64_t offset = 0;
        size_t used = 0;
        std::vector<uint8_t> bytes = std::vector<uint8_t>(BlockBytes);
    };

    // The thread starts with every signal blocked, so that signals reach the program's own.
    WriteBehind();
    // Writes what is queued, then stops the thread.
    ~WriteBehind();
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // An empty block to gather into.
    std::unique_ptr<Block> empty_block();
    // Queues a block, waiting while the queue is full.
    void queue(std::unique_ptr<Block> block);
    // Waits until every queued block of the file is written; the errno of its first write
    // that failed (then forgotten), or 0.
    int settle(uint32_t file);
    // The errno of a failed write of the file so far, without waiting; 0 when none.
    int failure(uint32_t file);

  private:
    struct FileWrites {
        size_t pending = 0;
        int error = 0;
    };
    void run();

    std::mutex mutex_;
    std::condition_variable queued_;  // a block was queued, or the thread is to stop
    std::condition_variable written_; // a block was written
    std::deque<std::unique_ptr<Block>> queue_;
    std::vector<std::unique_ptr<Block>> spare_;
    std::unordered_map<uint32_t, FileWrites> files_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace dos::detail
