#pragma once
// A memory host for the coders' tests: every outermost lock moves the block, an unlock without
// the modified flag poisons its contents, and allocation or locking can be made to fail.
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "platform/memory_host_impl.h"

namespace qvtest {

class FlakyMemoryHost final : public pc::MemoryHost {
  public:
    bool fail_allocations = false;
    bool fail_locks = false;
    int moves = 0;

    memhost::BlockRef allocate(uint16_t size_kib) override {
        if (fail_allocations) return 0;
        blocks_[next_ref_].bytes.assign(size_t{size_kib} * 1024, 0xA5);
        return next_ref_++;
    }
    void release(memhost::BlockRef block) override { blocks_.erase(block); }
    uint8_t* lock(memhost::BlockRef block) override {
        if (fail_locks) return nullptr;
        Block& b = blocks_.at(block);
        if (b.lock_count++ == 0) {
            std::vector<uint8_t> moved(b.bytes); // a new address every time
            b.bytes.swap(moved);
            ++moves;
        }
        return b.bytes.data();
    }
    void mark_modified(memhost::BlockRef block) override { blocks_.at(block).modified = true; }
    void unlock(memhost::BlockRef block) override {
        Block& b = blocks_.at(block);
        if (--b.lock_count > 0) return;
        if (!b.modified) std::memset(b.bytes.data(), 0xCC, b.bytes.size());
        b.modified = false;
    }
    uint32_t physical_address(const uint8_t*) override { return 0; }

  private:
    struct Block {
        std::vector<uint8_t> bytes;
        int lock_count = 0;
        bool modified = false;
    };
    std::map<memhost::BlockRef, Block> blocks_;
    memhost::BlockRef next_ref_ = 1;
};

} // namespace qvtest
