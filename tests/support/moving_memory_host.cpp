/*
 * Holds each block in a vector while it is unlocked and in a newly allocated buffer while it is
 * locked. Nested locks share that buffer and are counted; the last unlock copies it back or
 * poisons the block, depending on the modified mark. Physical addresses are made up, with separate
 * 64 KiB windows for each placement.
 */
#include "tests/support/moving_memory_host.h"

#include <algorithm>
#include <cstring>

namespace qvtest {
namespace {
constexpr uint32_t KibBytes = 1024;
constexpr uint32_t WindowBytes = 0x10000;
} // namespace

memhost::BlockRef MovingMemoryHost::allocate(uint16_t size_kib) {
    // Noted before the checks, so refused and zero-size requests are listed too.
    allocations_kib.push_back(size_kib);
    // Zero means no failure is planned. Set to 3, two requests pass, the third fails, and the
    // reset to 1 makes each later one fail as well.
    if (allocation_failure_countdown_ > 0 && --allocation_failure_countdown_ == 0) {
        allocation_failure_countdown_ = 1; // stays failing
        return 0;
    }
    if (size_kib == 0) return 0;
    Block block;
    // New blocks start poisoned, so code that expects zeroed memory shows itself.
    block.contents.assign(size_t{size_kib} * KibBytes, Poison);
    const memhost::BlockRef ref = next_ref_++;
    blocks_.emplace(ref, std::move(block));
    return ref;
}

void MovingMemoryHost::release(memhost::BlockRef block) {
    blocks_.erase(block);
}

uint8_t* MovingMemoryHost::lock(memhost::BlockRef ref) {
    const auto it = blocks_.find(ref);
    if (it == blocks_.end()) return nullptr;
    Block& block = it->second;
    if (block.locks == 0) {
        // Only outermost locks count down, and the counter rests at 0 after the failure, so later
        // locks succeed. The block stays unlocked.
        if (lock_failure_countdown_ > 0 && --lock_failure_countdown_ == 0) return nullptr;
        // A new place on every outermost lock, at a new physical address as well.
        block.placed = std::make_unique<uint8_t[]>(block.contents.size());
        // The heap tends to hand the freed place back; take another so the block really moves.
        if (reinterpret_cast<uintptr_t>(block.placed.get()) == block.last_place) {
            // Allocated while the first buffer is still held, so the two addresses must differ.
            auto elsewhere = std::make_unique<uint8_t[]>(block.contents.size());
            block.placed.swap(elsewhere);
        }
        block.last_place = reinterpret_cast<uintptr_t>(block.placed.get());
        std::copy(block.contents.begin(), block.contents.end(), block.placed.get());
        // A 64 KiB block reserves 1 + 2 = 3 windows. With the default distance the first placement
        // starts at 10000h - 64h = FF9Ch, and the next one after such a block at 3FF9Ch, beyond
        // its end.
        const uint32_t windows = static_cast<uint32_t>(block.contents.size() / WindowBytes) + 2;
        block.physical_base = next_window_ * WindowBytes - boundary_distance_;
        next_window_ += windows;
        block.modified = false;
        ++host_locks;
    }
    ++block.locks;
    return block.placed.get();
}

// A mark on an unlocked block is ignored. One made at any nesting depth holds until the last
// unlock.
void MovingMemoryHost::mark_modified(memhost::BlockRef ref) {
    const auto it = blocks_.find(ref);
    if (it != blocks_.end() && it->second.locks > 0) it->second.modified = true;
}

void MovingMemoryHost::unlock(memhost::BlockRef ref) {
    const auto it = blocks_.find(ref);
    if (it == blocks_.end() || it->second.locks == 0) return;
    Block& block = it->second;
    if (--block.locks > 0) return;
    if (block.modified)
        std::copy(block.placed.get(), block.placed.get() + block.contents.size(),
                  block.contents.begin());
    else
        std::fill(block.contents.begin(), block.contents.end(), Poison);
    block.placed.reset();
}

// Knows only blocks locked at the moment; other addresses give 0.
uint32_t MovingMemoryHost::physical_address(const uint8_t* address) {
    for (const auto& [ref, block] : blocks_) {
        if (!block.placed) continue;
        const uint8_t* start = block.placed.get();
        if (address >= start && address < start + block.contents.size())
            return block.physical_base + static_cast<uint32_t>(address - start);
    }
    return 0;
}

bool MovingMemoryHost::is_locked(memhost::BlockRef ref) const {
    const auto it = blocks_.find(ref);
    return it != blocks_.end() && it->second.locks > 0;
}

} // namespace qvtest
