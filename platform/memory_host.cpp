/*
 * Forwards the memhost calls to the current machine's memory host and implements the heap-backed
 * one. There, blocks_ owns the memory, while by_physical_ and by_address_ index the same blocks by
 * fake physical base and by real address, so allocate and release must change all three together.
 * Translating an address tries the machine's low memory first, then the host's blocks.
 */
#include "platform/memory_host.h"

#include <cstdlib>

#include "platform/machine.h"
#include "platform/memory_host_impl.h"

namespace memhost {

BlockRef allocate(uint16_t size_kib) {
    return pc::current().memory_host().allocate(size_kib);
}
void release(BlockRef block) {
    pc::current().memory_host().release(block);
}
uint8_t* lock(BlockRef block) {
    return pc::current().memory_host().lock(block);
}
void mark_modified(BlockRef block) {
    pc::current().memory_host().mark_modified(block);
}
void unlock(BlockRef block) {
    pc::current().memory_host().unlock(block);
}
uint32_t physical_address(const uint8_t* address) {
    // A buffer in the emulated PC's own low memory sits at its real-mode address.
    const pc::RealModeMemory& memory = pc::current().memory;
    const auto linear = reinterpret_cast<uintptr_t>(address);
    const auto start = reinterpret_cast<uintptr_t>(memory.data());
    // Testing the lower bound first keeps the unsigned subtraction from wrapping.
    if (linear >= start && linear - start < memory.size()) {
        return static_cast<uint32_t>(linear - start);
    }
    return pc::current().memory_host().physical_address(address);
}

} // namespace memhost

namespace pc {

namespace {
constexpr uint32_t KibBytes = 1024;
constexpr uint64_t DmaWindowBytes = 0x10000;
// Below this lie the interrupt vectors and the BIOS data area; no block pretends to be there.
constexpr uint64_t FirstPhysicalAddress = 0x10000;
constexpr uint64_t PhysicalLimit = 0x100000000ull;

// Rounds up to a multiple of 64 KiB: 0x10001 becomes 0x20000, while 0x10000 stays as it is.
uint64_t round_up_to_window(uint64_t bytes) {
    return (bytes + DmaWindowBytes - 1) / DmaWindowBytes * DmaWindowBytes;
}
} // namespace

// First fit: by_physical_ iterates in ascending base order, so each step tests the gap before the
// next block. After a 70 KiB block at 0x10000, which ends at 0x21800, the candidate becomes
// 0x30000. Returns 0 when nothing fits below 4 GiB; the sums are 64-bit so that they cannot wrap
// there.
uint32_t HeapMemoryHost::find_physical_range(uint32_t size_bytes) const {
    const uint64_t span = round_up_to_window(size_bytes);
    uint64_t candidate = FirstPhysicalAddress;
    for (const auto& [base, ref] : by_physical_) {
        if (candidate + span <= base) break;
        candidate = round_up_to_window(uint64_t{base} + blocks_.at(ref).size_bytes);
    }
    if (candidate + span > PhysicalLimit) return 0;
    return static_cast<uint32_t>(candidate);
}

// The bytes come from calloc, so they must go back through free, not delete[].
void HeapMemoryHost::Block::Free::operator()(uint8_t* memory) const {
    std::free(memory);
}

memhost::BlockRef HeapMemoryHost::allocate(uint16_t size_kib) {
    if (size_kib == 0) return 0;
    const uint32_t size_bytes = uint32_t{size_kib} * KibBytes;
    const uint32_t physical_base = find_physical_range(size_bytes);
    if (physical_base == 0) return 0;
    Block block;
    // Zeroed by the host where it is fresh, rather than cleared whether it needs it or not.
    block.bytes.reset(static_cast<uint8_t*>(std::calloc(size_bytes, 1)));
    if (!block.bytes) return 0;
    block.size_bytes = size_bytes;
    block.physical_base = physical_base;
    // Once the counter wraps, it must skip 0, which means no block, and references still in use.
    while (next_ref_ == 0 || blocks_.count(next_ref_) != 0)
        ++next_ref_;
    const memhost::BlockRef ref = next_ref_++;
    by_physical_[physical_base] = ref;
    // Must precede the move below, which leaves block.bytes null.
    by_address_[reinterpret_cast<uintptr_t>(block.bytes.get())] = ref;
    blocks_.emplace(ref, std::move(block));
    return ref;
}

void HeapMemoryHost::release(memhost::BlockRef block) {
    const auto it = blocks_.find(block);
    if (it == blocks_.end()) return;
    // Both index keys are read from the block, so its own entry goes last.
    by_physical_.erase(it->second.physical_base);
    by_address_.erase(reinterpret_cast<uintptr_t>(it->second.bytes.get()));
    blocks_.erase(it);
}

uint8_t* HeapMemoryHost::lock(memhost::BlockRef block) {
    const auto it = blocks_.find(block);
    if (it == blocks_.end()) return nullptr;
    ++it->second.lock_count;
    return it->second.bytes.get();
}

void HeapMemoryHost::mark_modified(memhost::BlockRef) {}

void HeapMemoryHost::unlock(memhost::BlockRef block) {
    const auto it = blocks_.find(block);
    // An unmatched unlock is ignored, as the unsigned count would wrap below zero.
    if (it != blocks_.end() && it->second.lock_count > 0) --it->second.lock_count;
}

uint32_t HeapMemoryHost::physical_address(const uint8_t* address) {
    const auto linear = reinterpret_cast<uintptr_t>(address);
    // Finds the first block starting beyond the address; the one before it is the only candidate,
    // and the offset check rejects addresses past its end.
    auto it = by_address_.upper_bound(linear);
    if (it == by_address_.begin()) return 0;
    --it;
    const Block& block = blocks_.at(it->second);
    const uint64_t offset = linear - it->first;
    if (offset >= block.size_bytes) return 0;
    return block.physical_base + static_cast<uint32_t>(offset);
}

std::unique_ptr<MemoryHost> make_heap_memory_host() {
    return std::make_unique<HeapMemoryHost>();
}

} // namespace pc
