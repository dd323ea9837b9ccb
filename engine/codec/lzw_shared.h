#pragma once
// The parts of method 1 that more than one of its files need: the stream's codes, the
// compressor's dictionary and lookup index, and the accessors of the state each side keeps.
// For engine/codec/lzw_*.cpp only.
#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/codec/codec_state.h"
#include "engine/core/engine_state.h"

namespace lzw {

// Control codes of a method-1 stream.
constexpr uint16_t CodeNoop = 256;
constexpr uint16_t CodeEndBlock = 257;
constexpr uint16_t CodeWiden = 258;
constexpr uint16_t CodeEnd = 259;
constexpr uint16_t CodeReset = 260;
constexpr uint16_t FirstControlCode = CodeNoop;
constexpr uint16_t FirstEntry = 265;
constexpr uint16_t RootCount = 256;
constexpr uint16_t TableFull = lzw::CodeCount;
constexpr uint8_t MinimumWidth = 9;
constexpr uint8_t MaximumWidth = 12;
constexpr uint16_t FirstThreshold = 512;

// The compressor's dictionary: 4,096 entries of 5 bytes, indexed by code.
constexpr size_t EntryBytes = 5;
constexpr size_t EntryChild = 0;   // 16 bits, NoLink when none
constexpr size_t EntrySibling = 2; // 16 bits, NoLink when none
constexpr size_t EntryByte = 4;
constexpr uint16_t DictionaryBytes = lzw::CodeCount * EntryBytes;
static_assert(DictionaryBytes == 20480);

enum Pending : uint8_t {
    PendingNone = 0,
    PendingWidthCheck = 1, // the block ended after the code of a new entry
    PendingReset = 2,      // it ended after a reset code
    PendingWiden = 3,      // it ended after a widen code
    PendingEndCode = 4,    // it ended after the last string's code
    PendingOpenBlock = 5,  // the source paused inside the block
};

inline LzwCompressorState& compressor() {
    return g_engine.lzw.compressor;
}
inline LzwExpanderState& expander() {
    return g_engine.lzw.expander;
}

constexpr uint32_t IndexMask = lzw::IndexSlots - 1;
constexpr uint32_t IndexCodeMask = lzw::CodeCount - 1;

// The slot where the search for (prefix, byte) starts: the prefix spread two slots apart,
// moved by a scrambled byte. The byte's part is known before the prefix is, so the search for
// the next byte waits for one shift and one exclusive-or after the last search.
constexpr unsigned SlotBits = 14;
static_assert(uint32_t{1} << SlotBits == lzw::IndexSlots);
constexpr std::array<uint16_t, 256> ByteScramble = [] {
    std::array<uint16_t, 256> table{};
    for (uint32_t byte = 0; byte < 256; ++byte)
        table[byte] = static_cast<uint16_t>(((byte + 1) * 0x9E3779B1u) >> (32 - SlotBits));
    return table;
}();

// Only the low 12 bits of prefix count (see index_key for why there may be more).
inline uint32_t index_slot(uint32_t prefix, uint32_t byte) {
    constexpr unsigned PrefixShift = 2;
    static_assert((uint32_t{lzw::CodeCount - 1} << PrefixShift) <= IndexMask);
    return (prefix << PrefixShift ^ ByteScramble[byte]) & IndexMask;
}

// What the search for (prefix, byte) compares slots with; a slot holding code for the pair
// holds key ^ code. A slot matches when its value and the key differ only in the code bits,
// which then are the code. The prefix is flipped so that no slot in use is 0, the value of a
// free slot: 256 is never a prefix. The key's own code bits are the byte: the key of a pair
// that is not there, what a free slot gives back, then reads as the byte's root code in its
// low 12 bits, the next prefix after a miss. Bits of prefix above 12 fall off the left.
inline uint32_t index_key(uint32_t prefix, uint32_t byte) {
    return (prefix ^ CodeNoop) << 20 | byte << 12 | byte;
}

// index_key less the prefix's part, so that index_key(p, c) == p << 20 ^ KeyOfByte[c].
constexpr std::array<uint32_t, 256> KeyOfByte = [] {
    std::array<uint32_t, 256> table{};
    for (uint32_t byte = 0; byte < 256; ++byte)
        table[byte] = uint32_t{CodeNoop} << 20 ^ (byte << 12 | byte);
    return table;
}();

// The slot holding (prefix, byte), or the free slot that ends its probe sequence.
inline uint32_t index_find(const uint32_t* index, uint32_t prefix, uint32_t byte) {
    const uint32_t key = index_key(prefix, byte);
    uint32_t slot = index_slot(prefix, byte);
    while (index[slot] != 0 && (index[slot] ^ key) > IndexCodeMask)
        slot = (slot + 1) & IndexMask;
    return slot;
}

inline uint32_t entry_key(uint32_t prefix, uint32_t byte) {
    return prefix << 8 | byte;
}

// Gives the compressor's dictionary back to work memory.
void release_dictionary();

} // namespace lzw
