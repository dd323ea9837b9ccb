#pragma once
// The host's memory manager: blocks by reference, locked to an address only while in use.
#include <cstdint>

namespace memhost {

using BlockRef = uint32_t; // 0 = no block

// Allocates a block of size_kib KiB; 0 when the host has no memory.
BlockRef allocate(uint16_t size_kib);
void release(BlockRef block);
// Address of the block's first byte, held in place until unlock; null when impossible.
uint8_t* lock(BlockRef block);
// The contents of a locked block must survive the next move or swap.
void mark_modified(BlockRef block);
void unlock(BlockRef block);
// Physical address (segment x 16 + offset) of a byte of a locked block, or of the machine's
// low memory; 0 for an address the host does not know.
uint32_t physical_address(const uint8_t* address);

} // namespace memhost
