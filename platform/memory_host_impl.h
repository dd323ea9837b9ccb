#pragma once
// The memory manager behind memhost::: one per machine, so that tests can install a host that
// moves, poisons and fails blocks.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "platform/memory_host.h"

namespace pc {

class MemoryHost {
  public:
    virtual ~MemoryHost() = default;
    virtual memhost::BlockRef allocate(uint16_t size_kib) = 0;
    virtual void release(memhost::BlockRef block) = 0;
    virtual uint8_t* lock(memhost::BlockRef block) = 0;
    virtual void mark_modified(memhost::BlockRef block) = 0;
    virtual void unlock(memhost::BlockRef block) = 0;
    // Physical address of a byte of a locked block; 0 for an address the host does not own.
    virtual uint32_t physical_address(const uint8_t* address) = 0;
};

// Plain heap blocks that never move. Each block gets a fake physical address of its own,
// aligned to 64 KiB, so a block of up to 64 KiB never crosses a DMA boundary.
class HeapMemoryHost final : public MemoryHost {
  public:
    memhost::BlockRef allocate(uint16_t size_kib) override;
    void release(memhost::BlockRef block) override;
    uint8_t* lock(memhost::BlockRef block) override;
    void mark_modified(memhost::BlockRef block) override;
    void unlock(memhost::BlockRef block) override;
    uint32_t physical_address(const uint8_t* address) override;

  private:
    struct Block {
        struct Free {
            void operator()(uint8_t* memory) const;
        };
        std::unique_ptr<uint8_t[], Free> bytes;
        uint32_t size_bytes = 0;
        uint32_t physical_base = 0;
        uint32_t lock_count = 0;
    };
    uint32_t find_physical_range(uint32_t size_bytes) const;

    std::map<memhost::BlockRef, Block> blocks_;
    std::map<uint32_t, memhost::BlockRef> by_physical_; // physical base -> block
    std::map<uintptr_t, memhost::BlockRef> by_address_; // first byte -> block
    memhost::BlockRef next_ref_ = 1;
};

std::unique_ptr<MemoryHost> make_heap_memory_host();

} // namespace pc
