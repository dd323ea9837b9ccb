#include "engine/core/work_memory.h"

#include <array>
#include <cstring>

#include "platform/memory_host.h"

namespace {

constexpr uint32_t KibBytes = 1024;
constexpr uint32_t DmaWindowBytes = 0x10000; // the DMA controller cannot cross 64 KiB

struct MemSlot {
    memhost::BlockRef block = 0; // 0: free
    uint16_t size = 0;
    uint16_t lock_count = 0;
    uint8_t* address = nullptr; // valid while lock_count > 0
};

std::array<MemSlot, MemSlotCount> mem_table;

// The slot of a live handle, or null for 0, a handle above the table or a free entry.
MemSlot* slot_of(uint16_t handle) {
    if (handle == MemHandleNone || handle > MemSlotCount) return nullptr;
    MemSlot& slot = mem_table[handle - 1];
    return slot.block == 0 ? nullptr : &slot;
}

// Where the usable bytes of a locked DMA-safe block lie: the block start, or the next 64 KiB
// boundary above it when the first usable_bytes bytes would cross one.
uint8_t* dma_window(uint8_t* start, uint16_t usable_bytes) {
    const uint32_t offset_in_window = memhost::physical_address(start) % DmaWindowBytes;
    if (offset_in_window + usable_bytes <= DmaWindowBytes) return start;
    return start + (DmaWindowBytes - offset_in_window);
}

} // namespace

uint16_t kt_MemAlloc(uint16_t size) {
    if (size == 0) return MemHandleNone;
    // Find the slot first, so that a full table never takes a block from the host.
    for (uint16_t index = 0; index < MemSlotCount; ++index) {
        MemSlot& slot = mem_table[index];
        if (slot.block != 0) continue;
        const auto kib = static_cast<uint16_t>((uint32_t{size} + KibBytes - 1) / KibBytes);
        const memhost::BlockRef block = memhost::allocate(kib);
        if (block == 0) return MemHandleNone;
        slot = MemSlot{block, size, 0, nullptr};
        return static_cast<uint16_t>(index + 1);
    }
    return MemHandleNone;
}

void kt_MemFree(uint16_t handle) {
    MemSlot* slot = slot_of(handle);
    if (slot == nullptr) return;
    memhost::release(slot->block);
    *slot = MemSlot{};
}

uint8_t* kt_MemLock(uint16_t handle) {
    MemSlot* slot = slot_of(handle);
    if (slot == nullptr) return nullptr;
    if (slot->lock_count == 0) {
        uint8_t* address = memhost::lock(slot->block);
        if (address == nullptr) return nullptr;
        slot->address = address;
    }
    ++slot->lock_count;
    return slot->address;
}

void kt_MemUnlock(uint16_t handle, bool modified) {
    MemSlot* slot = slot_of(handle);
    if (slot == nullptr || slot->lock_count == 0) return;
    --slot->lock_count;
    if (modified) memhost::mark_modified(slot->block);
    if (slot->lock_count == 0) {
        memhost::unlock(slot->block);
        slot->address = nullptr;
    }
}

uint16_t kt_MemSize(uint16_t handle) {
    const MemSlot* slot = slot_of(handle);
    return slot == nullptr ? 0 : slot->size;
}

uint16_t kt_MemLockCount(uint16_t handle) {
    const MemSlot* slot = slot_of(handle);
    return slot == nullptr ? 0 : slot->lock_count;
}

uint16_t kt_DmaAlloc(uint16_t size) {
    if (size == 0 || size > DmaMaxBytes) return MemHandleNone;
    return kt_MemAlloc(static_cast<uint16_t>(size * 2));
}

void kt_DmaFree(uint16_t handle) {
    kt_MemFree(handle);
}

uint8_t* kt_DmaLock(uint16_t handle) {
    uint8_t* start = kt_MemLock(handle);
    if (start == nullptr) return nullptr;
    const auto usable = static_cast<uint16_t>(kt_MemSize(handle) / 2);
    uint8_t* window = dma_window(start, usable);
    // Unlocked, the contents lie at the block start; only the outermost lock moves them up.
    if (window != start && kt_MemLockCount(handle) == 1) std::memmove(window, start, usable);
    return window;
}

void kt_DmaUnlock(uint16_t handle, bool modified) {
    MemSlot* slot = slot_of(handle);
    if (slot == nullptr || slot->lock_count == 0) return;
    const auto usable = static_cast<uint16_t>(slot->size / 2);
    uint8_t* window = dma_window(slot->address, usable);
    // The last unlock puts changed contents back at the block start, where the next lock
    // (wherever the host has moved the block by then) expects them.
    if (window != slot->address && slot->lock_count == 1 && modified)
        std::memmove(slot->address, window, usable);
    kt_MemUnlock(handle, modified);
}

void kt_MemReleaseAll() {
    for (MemSlot& slot : mem_table) {
        if (slot.block == 0) continue;
        if (slot.lock_count > 0) memhost::unlock(slot.block);
        memhost::release(slot.block);
        slot = MemSlot{};
    }
}

uint16_t kt_MemSlotsInUse() {
    uint16_t count = 0;
    for (const MemSlot& slot : mem_table)
        if (slot.block != 0) ++count;
    return count;
}
