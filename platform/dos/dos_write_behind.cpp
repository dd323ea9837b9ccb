/*
 * Gathers writes to a file into 64 KB blocks and lets one thread put them on the host. Bytes are
 * copied into the file's current block, which is queued when full or when the position jumps; the
 * thread writes blocks in turn and keeps each file's pending count and first error. A queued write
 * can fail after its call has reported success, so the error comes out at a later write or when
 * the file is settled. Blocks hold the fd number without owning it, so a file must be settled
 * before its fd is closed.
 */
#include "platform/dos/dos_write_behind.h"

#include "platform/dos/dos_internal.h"
#include "platform/dos/host_thread.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace dos::detail {

namespace {

// Writes the whole block where it belongs; 0, or the host's errno (ENOSPC for a host that took
// fewer bytes without one).
int write_block(const WriteBehind::Block& block) {
    size_t done = 0;
    while (done < block.used) {
        // The host may take part of a block: if 40000 of 65536 bytes go, the next call writes
        // 25536 from offset + 40000.
        const ssize_t put = ::pwrite(block.fd, block.bytes.data() + done, block.used - done,
                                     block.offset + static_cast<int64_t>(done));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return errno;
        if (put == 0) return ENOSPC;
        done += static_cast<size_t>(put);
    }
    return 0;
}

} // namespace

WriteBehind::WriteBehind() : thread_(thread_without_signals([this] { run(); })) {}

WriteBehind::~WriteBehind() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    thread_.join();
}

std::unique_ptr<WriteBehind::Block> WriteBehind::empty_block() {
    {
        const std::lock_guard lock(mutex_);
        if (!spare_.empty()) {
            std::unique_ptr<Block> block = std::move(spare_.back());
            spare_.pop_back();
            block->used = 0;
            return block;
        }
    }
    return std::make_unique<Block>();
}

void WriteBehind::queue(std::unique_ptr<Block> block) {
    std::unique_lock lock(mutex_);
    written_.wait(lock, [this] { return queue_.size() < QueuedBlocks; });
    // Counted under the same lock as the push, so settle cannot miss a block that is queued.
    ++files_[block->file].pending;
    queue_.push_back(std::move(block));
    lock.unlock();
    queued_.notify_one();
}

int WriteBehind::settle(uint32_t file) {
    std::unique_lock lock(mutex_);
    const auto found = files_.find(file);
    if (found == files_.end()) return 0;
    // found is used again after the wait, so no other thread may add or erase entries meanwhile;
    // run only updates entries that exist.
    written_.wait(lock, [&] { return found->second.pending == 0; });
    const int error = found->second.error;
    files_.erase(found);
    return error;
}

int WriteBehind::failure(uint32_t file) {
    const std::lock_guard lock(mutex_);
    const auto found = files_.find(file);
    return found == files_.end() ? 0 : found->second.error;
}

void WriteBehind::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // An empty queue here means stopping_ is set, so queued blocks are handled before the
        // thread ends.
        if (queue_.empty()) return;
        std::unique_ptr<Block> block = std::move(queue_.front());
        queue_.pop_front();
        // The block is the thread's alone now; the file's entry stays while it is pending.
        const bool skip = files_[block->file].error != 0;
        lock.unlock();
        // A skipped block still passes through the steps below, or pending would never reach 0 and
        // settle would wait forever.
        const int error = skip ? 0 : write_block(*block);
        lock.lock();
        FileWrites& after = files_[block->file];
        if (error != 0 && after.error == 0) after.error = error;
        --after.pending;
        spare_.push_back(std::move(block));
        // Callers waiting for room in the queue and for a file to finish share this condition, so
        // all are woken.
        written_.notify_all();
    }
}

namespace {

std::unique_ptr<WriteBehind::Block> take_block() {
    State& st = state();
    if (st.spare_block) return std::move(st.spare_block);
    return st.write_behind ? st.write_behind->empty_block()
                           : std::make_unique<WriteBehind::Block>();
}

void give_back(std::unique_ptr<WriteBehind::Block> block) {
    block->used = 0;
    State& st = state();
    if (!st.spare_block) st.spare_block = std::move(block);
}

// The thread starts with the first block queued: a run of files that each fit one block
// writes them all at their close and never needs it.
void queue_gathered(OpenFile& file) {
    State& st = state();
    if (!st.write_behind) st.write_behind = std::make_unique<WriteBehind>();
    st.write_behind->queue(std::move(file.gathering));
}

Result failed_write(int error) {
    if (is_refused_write(error)) {
        note_host_error(error, Error::None);
        return {Error::None, 0};
    }
    return {error_from_errno(error)};
}

} // namespace

Result write_behind(OpenFile& file, const uint8_t* bytes, uint16_t count) {
    State& st = state();
    if (const int error = st.write_behind ? st.write_behind->failure(file.behind) : 0; error != 0) {
        return failed_write(error);
    }
    size_t done = 0;
    while (done < count) {
        const int64_t position = file.host_position + static_cast<int64_t>(done);
        // A block holds one unbroken run: with 100 bytes gathered from offset 0, a write at 500
        // queues them and starts a new block there.
        if (file.gathering &&
            file.gathering->offset + static_cast<int64_t>(file.gathering->used) != position) {
            queue_gathered(file);
        }
        if (!file.gathering) {
            file.gathering = take_block();
            file.gathering->fd = file.fd;
            file.gathering->file = file.behind;
            file.gathering->offset = position;
            file.gathering->used = 0;
        }
        WriteBehind::Block& block = *file.gathering;
        // With 65000 bytes gathered, a write of 1000 puts 536 here, queues the full block and puts
        // 464 in a new one.
        const size_t taken = std::min<size_t>(count - done, WriteBehind::BlockBytes - block.used);
        std::memcpy(block.bytes.data() + block.used, bytes + done, taken);
        block.used += taken;
        done += taken;
        if (block.used == WriteBehind::BlockBytes) queue_gathered(file);
    }
    return {Error::None, count};
}

Error settle_writes(OpenFile& file) {
    State& st = state();
    int error = st.write_behind ? st.write_behind->settle(file.behind) : 0;
    if (file.gathering) {
        // The last part block is written on the caller's thread, after the queued ones; once a
        // queued write has failed it is dropped unwritten.
        if (error == 0) error = write_block(*file.gathering);
        give_back(std::move(file.gathering));
    }
    return error == 0 ? Error::None : error_from_errno(error);
}

} // namespace dos::detail

namespace dos {

bool write_files_behind(char letter) {
    // Either case of letter serves: 'd' and 'D' both give 3.
    const int drive = std::toupper(static_cast<unsigned char>(letter)) - 'A';
    if (drive < FloppyDrives || drive >= DriveCount) return false;
    detail::state().behind_drives[static_cast<size_t>(drive)] = true;
    return true;
}

} // namespace dos
