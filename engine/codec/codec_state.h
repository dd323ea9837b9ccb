#pragma once
// State of the compressors and expanders, kept in the engine state between calls
// (g_engine.lzw, g_engine.rle, g_engine.expand). Written only by lzw_*.cpp, rle.cpp and expand.cpp.
#include <array>
#include <cstdint>

namespace lzw {

constexpr uint16_t CodeCount = 4096;   // codes 0 to 4,095
constexpr uint16_t IndexSlots = 16384; // open-addressing slots of the lookup index
constexpr uint16_t NoLink = 0xFFFF;
constexpr uint16_t StringHeadBytes = 16; // bytes of each string the expander keeps
constexpr uint32_t HistoryBytes = 65536; // the expander's recent output, kept for copying

} // namespace lzw

// Method 1 compressor. The first eight fields are what the snapshot saves.
struct LzwCompressorState {
    uint8_t fresh = 1;        // 1: no stream in progress
    uint8_t pending = 0;      // action owed by a block that ended early (lzw::Pending)
    uint16_t next_code = 265; // code of the next dictionary entry; 4,096 means full
    uint16_t prefix = 0;      // code of the string matched so far
    uint8_t current_byte = 0; // the byte that ended the last match
    uint8_t width = 9;        // code width in bits, 9 to 12
    uint16_t threshold = 512; // entry code at which the width grows
    uint16_t saved_code = 0;  // entry made just before the block ended (pending 1)
    // The block a pausing source left open (pending 5): its bytes so far and the bits not yet
    // stored. It never outlives the call that goes on with it, so no snapshot holds it.
    uint16_t open_block_bytes = 0;
    uint8_t open_block_bit_count = 0;
    uint64_t open_block_bits = 0;
    uint16_t dictionary = 0; // work-memory handle of the 20,480-byte dictionary, 0 none
    // The dictionary in work memory is written out only when a snapshot is taken; coding uses
    // the lookup index, which answers "which code extends prefix p by byte c" in one probe as a
    // rule. Each used slot holds ((p ^ 256) << 20 | c << 12 | c) ^ code; 0 is free.
    std::array<uint32_t, lzw::IndexSlots> index{};
    // What the dictionary needs to be written out: (p << 8 | c) of every entry made since the
    // last reset, in keys[generation], and of the last generation that filled the dictionary,
    // in the other one, while the dictionary in work memory is older than that generation (its
    // entries above next_code still hold what that generation left there).
    std::array<std::array<uint32_t, lzw::CodeCount>, 2> keys{};
    uint8_t generation = 0;
    uint8_t previous_unwritten = 0;            // 1: keys[generation ^ 1] is not yet written out
    uint16_t full_link = lzw::NoLink;          // prefix that code 4,096 was linked to, if any
    uint16_t previous_full_link = lzw::NoLink; // the same for the previous generation
    uint8_t index_exact =
        1; // 1: the index holds just the entries of keys[generation] below next_code
    uint8_t dictionary_blank = 0; // 1: the dictionary's work memory is not cleared yet
};

// Method 1 expander.
struct LzwExpanderState {
    uint8_t fresh = 1;  // 1: no stream in progress
    uint8_t resume = 0; // 1: a string is being written out; 3: the volume's data ended
    uint8_t width = 9;
    uint16_t next_code = 265;
    uint8_t first_code = 1;     // after a reset: the next data code adds no entry
    uint16_t old_code = 0;      // the previous data code
    uint16_t in_code = 0;       // the data code being decoded
    uint8_t first_byte = 0;     // first byte of the last decoded string
    uint8_t entry_byte = 0;     // byte the next entry appends to the old code's string
    uint16_t left_to_write = 0; // bytes of the current string still on the stack
    uint16_t stack_position = 0;
    uint32_t bit_buffer = 0; // input bits not yet used, lowest first
    uint8_t bit_count = 0;   // how many of them; a code cut by a volume end stays here
    uint16_t table = 0;      // work-memory handle of the 16,384-byte table, 0 none
    // Length (low 16 bits) and first byte (the 8 bits above) of each string, the roots'
    // included, so that a string can be copied into place instead of walked. Valid for the
    // roots and the entries below next_code; derived from the table as it is filled.
    std::array<uint32_t, lzw::CodeCount> string_info{};
    // The first 16 bytes of each string (all of it when shorter), so that a short string is
    // copied in one piece. Valid like string_info.
    alignas(
        16) std::array<std::array<uint8_t, lzw::StringHeadBytes>, lzw::CodeCount> string_heads{};
    // Where each entry's string appeared in the stream's output when it was made or last
    // copied (a count of bytes produced, modulo 2^32), so that a long one is copied from there;
    // valid for the entries below next_code.
    std::array<uint32_t, lzw::CodeCount> string_at{};
    uint32_t produced = 0;       // bytes this stream has produced
    uint32_t previous_start = 0; // where the old code's string began
    uint32_t string_start = 0;   // where the string being written out (resume 1) began
    // The last HistoryBytes bytes produced, at their positions modulo the size.
    std::array<uint8_t, lzw::HistoryBytes> history{};
};

struct LzwState {
    LzwCompressorState compressor;
    LzwExpanderState expander;
};

// Method 3 compressor: the whole state is these four bytes, saved in this order.
struct RleCompressorState {
    uint8_t fresh = 1;
    uint8_t run = 0; // 0: pending is a single byte; 1: a run of count
    uint8_t count = 0;
    uint8_t pending = 0; // the byte not yet written
};

// Method 3 expander.
struct RleExpanderState {
    uint8_t fresh = 1;
    uint8_t decoder = 0; // 0 normal, 1 after DFh, 2 after DF n (n >= 4)
    uint8_t repeat = 0;  // copies of repeat_byte still to write
    uint8_t repeat_byte = 0;
    uint16_t end_value = 0; // 256 or FFFFh once the source has ended the stream
    uint8_t volume_end = 0; // the last call ended on the end of a volume's data
};

struct RleState {
    RleCompressorState compressor;
    RleExpanderState expander;
};

// Method 0 expander.
struct ExpandState {
    uint8_t stored_fresh = 1;
};
