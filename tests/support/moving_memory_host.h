#pragma once
// A memory host that behaves as badly as the engine must tolerate: every outermost lock puts
// the block at a fresh host address (the old one is freed, so a stale pointer is caught by
// the sanitizers), a block unlocked without the modified mark comes back poisoned, blocks are
// placed so that their first bytes end just below a 64 KiB physical boundary, and allocation
// or locking can be made to fail on demand.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "platform/memory_host_impl.h"

namespace qvtest {

class MovingMemoryHost final : public pc::MemoryHost {
  public:
    static constexpr uint8_t Poison = 0xDB;
    // Bytes between a block's physical start and the next 64 KiB boundary.
    static constexpr uint32_t DefaultBoundaryDistance = 100;

    memhost::BlockRef allocate(uint16_t size_kib) override;
    void release(memhost::BlockRef block) override;
    uint8_t* lock(memhost::BlockRef block) override;
    void mark_modified(memhost::BlockRef block) override;
    void unlock(memhost::BlockRef block) override;
    uint32_t physical_address(const uint8_t* address) override;

    // The nth allocation from now (1 = the next) and every later one fails.
    void fail_allocations_from(uint32_t nth) { allocation_failure_countdown_ = nth; }
    // The nth host lock from now fails once.
    void fail_lock(uint32_t nth) { lock_failure_countdown_ = nth; }
    void set_boundary_distance(uint32_t bytes) { boundary_distance_ = bytes; }

    std::vector<uint16_t> allocations_kib; // every size asked for, in order
    uint32_t host_locks = 0;               // outermost locks the host performed
    size_t live_blocks() const { return blocks_.size(); }
    bool is_locked(memhost::BlockRef block) const;

  private:
    struct Block {
        std::vector<uint8_t> contents;     // the block while unlocked
        std::unique_ptr<uint8_t[]> placed; // the block while locked
        uintptr_t last_place = 0;          // where it was locked last time
        uint32_t physical_base = 0;
        uint32_t locks = 0;
        bool modified = false;
    };
    std::map<memhost::BlockRef, Block> blocks_;
    memhost::BlockRef next_ref_ = 1;
    uint32_t next_window_ = 1;
    uint32_t boundary_distance_ = DefaultBoundaryDistance;
    uint32_t allocation_failure_countdown_ = 0;
    uint32_t lock_failure_countdown_ = 0;
};

} // namespace qvtest
