#include "engine/codec/lzw.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/backup/source_reader.h"
#include "engine/core/engine_state.h"
#include "engine/core/errors.h"
#include "engine/core/work_memory.h"
#include "platform/bytes.h"
#include "platform/dos.h"

namespace {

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

// The expander's table: 4,096 entries of 3 bytes (prefix code, byte), then the string stack.
constexpr size_t TableEntryBytes = 3;
constexpr size_t TablePrefix = 0;
constexpr size_t TableByte = 2;
constexpr size_t StackOffset = lzw::CodeCount * TableEntryBytes;
constexpr uint16_t StackBytes = 4096;
constexpr uint16_t TableBytes = StackOffset + StackBytes;
static_assert(TableBytes == 16384);

// Bytes kept free after the output limit: room for the code that closes a block, or the end code.
constexpr uint16_t BlockReserve = 4;

enum Pending : uint8_t {
    PendingNone = 0,
    PendingWidthCheck = 1, // the block ended after the code of a new entry
    PendingReset = 2,      // it ended after a reset code
    PendingWiden = 3,      // it ended after a widen code
    PendingEndCode = 4,    // it ended after the last string's code
    PendingOpenBlock = 5,  // the source paused inside the block
};

enum Resume : uint8_t { ResumeNone = 0, ResumeString = 1, ResumeVolume = 3 };

// The snapshot's 12-byte compressor record.
namespace saved {
constexpr size_t Fresh = 0;
constexpr size_t Pending = 1;
constexpr size_t NextCode = 2;
constexpr size_t Prefix = 4;
constexpr size_t CurrentByte = 6;
constexpr size_t Width = 7;
constexpr size_t Threshold = 8;
constexpr size_t SavedCode = 10;
constexpr size_t Bytes = 12;
} // namespace saved

LzwCompressorState& compressor() {
    return g_engine.lzw.compressor;
}
LzwExpanderState& expander() {
    return g_engine.lzw.expander;
}

// ---- Compressor ----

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
uint32_t index_find(const uint32_t* index, uint32_t prefix, uint32_t byte) {
    const uint32_t key = index_key(prefix, byte);
    uint32_t slot = index_slot(prefix, byte);
    while (index[slot] != 0 && (index[slot] ^ key) > IndexCodeMask)
        slot = (slot + 1) & IndexMask;
    return slot;
}

uint32_t entry_key(uint32_t prefix, uint32_t byte) {
    return prefix << 8 | byte;
}

void set_entry(uint8_t* dictionary, uint16_t code, uint16_t child, uint16_t sibling, uint8_t byte) {
    uint8_t* entry = dictionary + size_t{code} * EntryBytes;
    store_le16(entry + EntryChild, child);
    store_le16(entry + EntrySibling, sibling);
    entry[EntryByte] = byte;
}

// Writes one generation into the dictionary as its coder would have built it: the roots
// emptied, then each entry from 265 to end linked in as the youngest child of its prefix
// (first child, or next sibling of the child before), and at last the link to code 4,096 made
// while the dictionary was full, when there was one.
void write_generation(uint8_t* dictionary, const uint32_t* keys, uint16_t end, uint16_t full_link) {
    std::array<uint16_t, lzw::CodeCount> youngest;
    auto link = [&](uint16_t prefix, uint16_t code) {
        if (youngest[prefix] == lzw::NoLink)
            store_le16(dictionary + size_t{prefix} * EntryBytes + EntryChild, code);
        else
            store_le16(dictionary + size_t{youngest[prefix]} * EntryBytes + EntrySibling, code);
        if (code != TableFull) youngest[prefix] = code;
    };
    for (uint16_t root = 0; root < RootCount; ++root) {
        set_entry(dictionary, root, lzw::NoLink, lzw::NoLink, static_cast<uint8_t>(root));
        youngest[root] = lzw::NoLink;
    }
    for (uint16_t code = FirstEntry; code < end; ++code) {
        const uint32_t key = keys[code];
        link(static_cast<uint16_t>(key >> 8), code);
        set_entry(dictionary, code, lzw::NoLink, lzw::NoLink, static_cast<uint8_t>(key));
        youngest[code] = lzw::NoLink;
    }
    if (full_link != lzw::NoLink) link(full_link, TableFull);
}

// Brings the dictionary in work memory up to date with the coding state.
void write_dictionary(uint8_t* dictionary) {
    auto& state = compressor();
    if (state.previous_unwritten != 0) {
        write_generation(dictionary, state.keys[state.generation ^ 1].data(), TableFull,
                         state.previous_full_link);
        state.previous_unwritten = 0;
    }
    write_generation(dictionary, state.keys[state.generation].data(), state.next_code,
                     state.full_link);
}

// Below this many entries, taking them out of the index one by one is cheaper than clearing
// all of it (what makes a stream of a short file cheap to start).
constexpr uint16_t FewEntries = 256;

// Empties the index of the entries (keys) below made. Taken out youngest first, each is found
// where it went in, as nothing entered after it is left.
void clear_index(LzwCompressorState& state, const uint32_t* keys, uint32_t made) {
    uint32_t* const index = state.index.data();
    bool cleared = false;
    if (state.index_exact != 0 && made >= FirstEntry && made - FirstEntry < FewEntries) {
        cleared = true;
        for (uint32_t code = made; code-- > FirstEntry;) {
            const uint32_t slot = index_find(index, keys[code] >> 8, keys[code] & 0xFF);
            if (index[slot] == 0) {
                cleared = false; // not what went in: clear it all
                break;
            }
            index[slot] = 0;
        }
    }
    if (!cleared) state.index.fill(0);
    state.index_exact = 1;
}

// Empties the dictionary: the roots lose their children; entries above them keep what the
// generation that filled the dictionary left there, unreachable until they are assigned again.
void reset_dictionary(uint16_t& next_code, uint16_t& threshold) {
    auto& state = compressor();
    clear_index(state, state.keys[state.generation].data(), next_code);
    if (next_code == TableFull) {
        state.generation ^= 1;
        state.previous_unwritten = 1;
        state.previous_full_link = state.full_link;
    }
    state.full_link = lzw::NoLink;
    threshold = FirstThreshold;
    next_code = FirstEntry;
}

// Reads the coding state back from a dictionary loaded from a snapshot. Every child chain
// runs through ascending codes and together they reach each entry below next_code once; false
// when they do not.
bool rebuild_index(const uint8_t* dictionary, uint16_t next_code) {
    auto& state = compressor();
    state.index.fill(0);
    state.index_exact = 0;
    state.previous_unwritten = 0;
    state.full_link = lzw::NoLink;
    if (next_code < FirstEntry || next_code > TableFull) return false;
    uint32_t* keys = state.keys[state.generation].data();
    std::array<uint8_t, lzw::CodeCount> reached{};
    size_t entries = 0;
    for (uint16_t parent = 0; parent < next_code; ++parent) {
        if (parent >= RootCount && parent < FirstEntry) continue;
        uint16_t previous = parent;
        uint16_t child = load_le16(dictionary + size_t{parent} * EntryBytes + EntryChild);
        while (child != lzw::NoLink) {
            if (child == TableFull && next_code == TableFull && state.full_link == lzw::NoLink) {
                // The link made while the dictionary was full.
                state.full_link = parent;
                break;
            }
            if (child <= previous || child >= next_code || child < FirstEntry ||
                reached[child] != 0)
                return false;
            const uint8_t* entry = dictionary + size_t{child} * EntryBytes;
            const uint8_t byte = entry[EntryByte];
            const uint32_t slot = index_find(state.index.data(), parent, byte);
            if (state.index[slot] != 0) return false; // the same pair twice
            state.index[slot] = index_key(parent, byte) ^ child;
            keys[child] = entry_key(parent, byte);
            reached[child] = 1;
            ++entries;
            previous = child;
            child = load_le16(entry + EntrySibling);
        }
    }
    if (entries != size_t{next_code} - FirstEntry) return false;
    state.index_exact = 1;
    return true;
}

// Packs codes least significant bit first. Bits wait in a register and go out four whole
// bytes at a time; the rest goes out when the block is finished.
struct CodeWriter {
    uint8_t* out;   // where the register's bits go
    uint8_t* limit; // reaching it closes the block
    uint8_t width;
    uint64_t bits = 0;
    unsigned bit_count = 0;

    void put(uint16_t code) {
        constexpr unsigned StoreBits = 32;
        bits |= uint64_t{code} << bit_count;
        bit_count += width;
        if (bit_count >= StoreBits) {
            store_le32(out, static_cast<uint32_t>(bits));
            out += StoreBits / 8;
            bits >>= StoreBits;
            bit_count -= StoreBits;
        }
    }

    // Where the next code starts, in whole bytes.
    const uint8_t* position() const { return out + bit_count / 8; }

    // Writes a code other than the end code; when the block has reached its limit, closes it
    // with the end-of-block code at the width now in force. True when the block is closed.
    bool write(uint16_t code) {
        put(code);
        if (code == CodeReset)
            width = MinimumWidth;
        else if (code == CodeWiden)
            ++width;
        if (position() < limit) return false;
        put(CodeEndBlock);
        return true;
    }

    // The block's length; the filler bits of a partly used last byte are zero.
    uint16_t finish(const uint8_t* start) {
        while (bit_count > 0) {
            *out++ = static_cast<uint8_t>(bits);
            bits >>= 8;
            bit_count = bit_count > 8 ? bit_count - 8 : 0;
        }
        return static_cast<uint16_t>(out - start);
    }
};

// The registers of one compressor call, loaded from the state at its start and put back at
// its end.
struct Coding {
    CodeWriter writer;
    uint16_t prefix;
    uint16_t next_code;
    uint16_t threshold;
    uint8_t byte;
};

// Step 4d after a new entry: at the threshold, widen or (at 12 bits) reset. True when the
// control code closed the block; pending then says what is still to be done.
[[gnu::noinline]] bool grow_or_reset(Coding& c);

inline bool check_width(Coding& c, uint16_t entry) {
    if (entry != c.threshold) return false;
    return grow_or_reset(c);
}

bool grow_or_reset(Coding& c) {
    if (c.writer.width == MaximumWidth) {
        if (c.writer.write(CodeReset)) {
            compressor().pending = PendingReset;
            return true;
        }
        reset_dictionary(c.next_code, c.threshold);
        return false;
    }
    if (c.writer.write(CodeWiden)) {
        compressor().pending = PendingWiden;
        return true;
    }
    c.threshold = static_cast<uint16_t>(c.threshold * 2);
    return false;
}

enum class Stop : uint8_t { BlockFull, EndOfInput, Paused, Failed };

Stop stop_of(uint16_t value) {
    if (value == SourceFailed) return Stop::Failed;
    return value == SourcePaused ? Stop::Paused : Stop::EndOfInput;
}

// The main loop: matches bytes against the dictionary and writes a code for every string
// that cannot be extended. Bytes come straight from the source's window while it has one.
// The writer and the coding registers stay in locals; they go back into c only for the rare
// steps (a full block, a width change or a reset) and on the way out.
Stop code_strings(Coding& c, SourceReader& input) {
    auto& state = compressor();
    uint32_t* const index = state.index.data();
    const uint8_t* p = input.cursor();
    const uint8_t* end = p + input.available();
    uint32_t prefix = c.prefix;
    uint32_t last_byte = c.byte;
    uint64_t bits;
    unsigned bit_count; // below 8 between codes: whole bytes are stored at once
    uint8_t* out;
    const uint8_t* const limit = c.writer.limit;
    unsigned width;
    uint32_t next_code = c.next_code;
    uint32_t threshold = c.threshold;
    uint32_t* keys = state.keys[state.generation].data();

    auto take_writer = [&] {
        bits = c.writer.bits;
        bit_count = c.writer.bit_count;
        out = c.writer.out;
        for (; bit_count >= 8; bit_count -= 8, bits >>= 8)
            *out++ = static_cast<uint8_t>(bits);
        width = c.writer.width;
    };
    take_writer();
    auto put_back = [&] {
        c.writer.bits = bits;
        c.writer.bit_count = bit_count;
        c.writer.out = out;
        c.next_code = static_cast<uint16_t>(next_code);
        c.prefix = static_cast<uint16_t>(prefix & IndexCodeMask);
        c.byte = static_cast<uint8_t>(last_byte);
        input.advance(static_cast<size_t>(p - input.cursor()));
    };
    // A full block after the code of a string: the entry just made waits for its width check.
    auto close_block = [&](uint32_t entry) {
        put_back();
        c.writer.put(CodeEndBlock);
        state.pending = PendingWidthCheck;
        state.saved_code = static_cast<uint16_t>(entry);
        return Stop::BlockFull;
    };
    for (;;) {
        // The fast stretch, while the source's window lasts and the entries made stay below
        // the threshold (so below 4,096) and the block's limit: every byte takes the same
        // steps, without a branch on whether the string goes on. A miss finds a free slot,
        // whose value 0 leaves the key as the next prefix (see index_key), and makes an entry;
        // the codes go out afterwards, read back from the entries' keys. Only a slot taken by
        // another pair branches off to look further along.
        if (next_code < threshold) {
            // The block closes after the code that brings it to its limit.
            const ptrdiff_t short_bits = (limit - out) * 8 - static_cast<ptrdiff_t>(bit_count);
            const uint32_t codes_to_limit =
                short_bits <= 0 ? 1 : static_cast<uint32_t>((short_bits + width - 1) / width);
            const uint32_t first_entry = next_code;
            const uint32_t closing = next_code + codes_to_limit;
            const uint32_t stop = std::min(threshold, closing);
            while (p != end) {
                const uint32_t value = *p++;
                const uint32_t key = prefix << 20 ^ KeyOfByte[value];
                uint32_t slot = index_slot(prefix, value);
                uint32_t held = index[slot];
                uint32_t found = held ^ key;
                // One branch, on a value: tested apart, a miss would branch off too.
                uint32_t taken = (found > IndexCodeMask) & (held != 0);
                asm("" : "+r"(taken));
                if (taken != 0) [[unlikely]] {
                    do {
                        slot = (slot + 1) & IndexMask;
                        held = index[slot];
                        found = held ^ key;
                    } while (found > IndexCodeMask && held != 0);
                }
                const uint32_t miss = held == 0;
                index[slot] = held | ((key ^ next_code) & (0 - miss));
                keys[next_code] = entry_key(prefix & IndexCodeMask, value); // kept on a miss
                next_code += miss;
                prefix = found;
                if (next_code == stop) [[unlikely]]
                    break;
            }
            for (uint32_t entry = first_entry; entry < next_code; ++entry) {
                bits |= uint64_t{keys[entry] >> 8} << bit_count;
                bit_count += width;
                store_le32(out, static_cast<uint32_t>(bits));
                out += bit_count / 8;
                bits >>= bit_count & ~7u;
                bit_count %= 8;
            }
            if (next_code != first_entry) last_byte = keys[next_code - 1] & 0xFF;
            if (next_code == closing) {
                prefix = keys[next_code - 1] >> 8; // a closed block keeps the code it wrote last
                return close_block(next_code - 1);
            }
        }
        prefix &= IndexCodeMask;

        // One string the careful way: across the end of the source's window, or when its
        // entry reaches the threshold.
        uint32_t value;
        uint32_t slot;
        uint32_t key;
        for (;;) {
            if (p != end) {
                value = *p++;
            } else {
                input.advance(static_cast<size_t>(p - input.cursor()));
                value = input.next();
                p = input.cursor();
                end = p + input.available();
                if (value >= SourceEnd) {
                    p = input.cursor();
                    put_back();
                    return stop_of(static_cast<uint16_t>(value));
                }
            }
            key = index_key(prefix, value);
            slot = index_find(index, prefix, value);
            const uint32_t found = index[slot] ^ key;
            if (index[slot] == 0) break;
            prefix = found;
        }
        // Add (prefix, value) as entry next_code; when the dictionary is full, only the link
        // is made, and the reset that follows drops it.
        const uint32_t entry = next_code;
        if (entry != TableFull) {
            index[slot] = key ^ entry;
            keys[entry] = entry_key(prefix, value);
            ++next_code;
        } else {
            state.full_link = static_cast<uint16_t>(prefix);
        }
        last_byte = value;
        // Write the prefix (never a control code). Four bytes are stored every time, without a
        // branch, and the whole ones kept: out stays below the limit, which leaves room.
        bits |= uint64_t{prefix} << bit_count;
        bit_count += width;
        store_le32(out, static_cast<uint32_t>(bits));
        out += bit_count / 8;
        bits >>= bit_count & ~7u;
        bit_count %= 8;
        if (out >= limit) [[unlikely]]
            return close_block(entry);
        if (entry == threshold) {
            put_back();
            if (grow_or_reset(c)) return Stop::BlockFull;
            take_writer();
            next_code = c.next_code;
            threshold = c.threshold;
            keys = state.keys[state.generation].data();
        }
        prefix = value;
    }
}

// One block of the open stream. Returns 0 or -1 (source failure).
int16_t compress_block(SourceReader& input, uint8_t* buffer, uint16_t capacity, uint16_t& count) {
    auto& state = compressor();
    Coding c{CodeWriter{buffer, buffer + capacity - BlockReserve, state.width}, state.prefix,
             state.next_code, state.threshold, state.current_byte};
    Stop stop = Stop::BlockFull;
    bool run = true;            // false: go straight to what the stop asks for
    bool last_code_out = false; // the last string's code went out with the last block
    bool string_open = false;   // the source paused inside a string: it goes on

    if (state.fresh != 0) {
        c.writer.width = MinimumWidth;
        state.generation = 0;
        state.previous_unwritten = 0;
        reset_dictionary(c.next_code, c.threshold);
        c.writer.write(CodeReset); // Compress1MinimumCapacity keeps this block open
        state.fresh = 0;
        c.prefix = CodeNoop;
        const uint16_t value = input.next();
        if (value < SourceEnd) {
            c.prefix = value;
        } else {
            // A pause before the first byte leaves nothing to go on with: the stream ends.
            stop = value == SourceFailed ? Stop::Failed : Stop::EndOfInput;
            run = false;
        }
    } else {
        // Finish what the last block could not, then go on with the byte that ended its match.
        switch (state.pending) {
        case PendingWidthCheck:
            run = !check_width(c, state.saved_code);
            break;
        case PendingReset:
            reset_dictionary(c.next_code, c.threshold);
            break;
        case PendingWiden:
            c.threshold = static_cast<uint16_t>(c.threshold * 2);
            break;
        case PendingEndCode:
            stop = Stop::EndOfInput;
            run = false;
            last_code_out = true;
            break;
        case PendingOpenBlock:
            c.writer.out = buffer + state.open_block_bytes;
            c.writer.bits = state.open_block_bits;
            c.writer.bit_count = state.open_block_bit_count;
            string_open = true;
            break;
        default:
            break;
        }
        if (run && !string_open) c.prefix = c.byte;
    }
    if (run) stop = code_strings(c, input);

    int16_t result = 0;
    if (stop == Stop::Failed) {
        result = -1;
    } else if (stop == Stop::EndOfInput) {
        if (!last_code_out && c.writer.write(c.prefix)) {
            state.pending = PendingEndCode;
            stop = Stop::BlockFull;
        }
        if (stop == Stop::EndOfInput) {
            c.writer.put(CodeEnd); // never closes a block: the reserve holds it
            state.fresh = 1;
        }
    }
    state.prefix = c.prefix;
    state.next_code = c.next_code;
    state.threshold = c.threshold;
    state.current_byte = c.byte;
    state.width = c.writer.width;
    if (stop == Stop::Paused) {
        state.pending = PendingOpenBlock;
        state.open_block_bytes = static_cast<uint16_t>(c.writer.out - buffer);
        state.open_block_bits = c.writer.bits;
        state.open_block_bit_count = static_cast<uint8_t>(c.writer.bit_count);
        // What ending here would write goes after the open block's bytes, where the block
        // goes on later. A pause long before the block's limit leaves room for both codes.
        CodeWriter ending = c.writer;
        ending.write(c.prefix);
        ending.put(CodeEnd);
        count = ending.finish(buffer);
        return result;
    }
    count = c.writer.finish(buffer);
    return result;
}

void release_dictionary() {
    auto& state = compressor();
    if (state.dictionary != MemHandleNone) kt_MemFree(state.dictionary);
    state.dictionary = MemHandleNone;
}

// ---- Expander ----

// A string is written by copying it: a short one from its kept head, a longer one from where
// it last appeared in the stream's output (this call's buffer, or the history of the output
// before it). Only a string last seen further back than the history is walked through the table.
constexpr size_t ShortCopy = 16;
constexpr uint32_t HistoryMask = lzw::HistoryBytes - 1;
static_assert((lzw::HistoryBytes & HistoryMask) == 0);

struct Decoder {
    uint8_t* table;
    uint8_t* buffer;
    uint8_t* out;
    uint8_t* end;
    uint32_t call_start; // stream position of buffer[0]
};

uint16_t table_prefix(const uint8_t* table, uint16_t code) {
    return load_le16(table + size_t{code} * TableEntryBytes + TablePrefix);
}
uint8_t table_byte(const uint8_t* table, uint16_t code) {
    return table[size_t{code} * TableEntryBytes + TableByte];
}

// Writes the string of code (length bytes) at out by walking its prefixes backwards.
void walk_string(const uint8_t* table, uint16_t code, uint8_t* out, uint16_t length) {
    uint8_t* p = out + length;
    while (code >= FirstEntry && p > out + 1) {
        *--p = table_byte(table, code);
        code = table_prefix(table, code);
    }
    *--p = static_cast<uint8_t>(code);
}

// Pushes the string of code on the stack; the caller writes it out from the top. False when
// the string would overflow the stack.
bool push_string(uint8_t* table, uint16_t code, uint16_t first_of_last, bool undefined,
                 uint16_t& position) {
    uint8_t* stack = table + StackOffset;
    position = 0;
    if (undefined) stack[position++] = static_cast<uint8_t>(first_of_last);
    while (code >= FirstEntry) {
        if (position == StackBytes) return false;
        stack[position++] = table_byte(table, code);
        code = table_prefix(table, code);
    }
    if (position == StackBytes) return false;
    stack[position++] = static_cast<uint8_t>(code);
    return true;
}

using StringHead = std::array<uint8_t, lzw::StringHeadBytes>;
static_assert(lzw::StringHeadBytes == ShortCopy);

// Each root is its own one-byte string; the entries' strings are derived from them.
void start_strings(LzwExpanderState& state) {
    for (uint16_t code = 0; code < RootCount; ++code) {
        state.string_info[code] = uint32_t{code} << 16 | 1;
        state.string_heads[code] = StringHead{};
        state.string_heads[code][0] = static_cast<uint8_t>(code);
    }
    state.produced = 0;
    state.previous_start = 0;
    state.string_start = 0;
}

// Makes entry code: the old string (whose string_info is old_info) with byte after it, found
// where the old string was.
inline void make_entry(LzwExpanderState& state, uint8_t* table, uint16_t code, uint16_t old_code,
                       uint32_t old_info, uint8_t byte, uint32_t old_start) {
    uint8_t* entry = table + size_t{code} * TableEntryBytes;
    store_le16(entry + TablePrefix, old_code);
    entry[TableByte] = byte;
    state.string_info[code] = old_info + 1;
    StringHead& head = state.string_heads[code];
    head = state.string_heads[old_code];
    const uint32_t old_length = old_info & 0xFFFF;
    if (old_length < ShortCopy) head[old_length] = byte;
    // The old string and the first byte of this one lie next to each other.
    state.string_at[code] = old_start;
}

enum class Outcome : uint8_t { Full, VolumeEnd, Ended, Failed };

// Step 7: the whole string is out; make the entry it implies.
bool finish_string(Decoder& d, LzwExpanderState& state) {
    if (state.first_code != 0) {
        state.first_code = 0;
    } else {
        if (state.next_code >= TableFull) return false;
        make_entry(state, d.table, state.next_code, state.old_code,
                   state.string_info[state.old_code], state.entry_byte, state.previous_start);
        ++state.next_code;
    }
    state.old_code = state.in_code;
    state.string_at[state.in_code] = state.string_start;
    state.previous_start = state.string_start;
    return true;
}

// Writes the rest of a string that did not fit in the last call. False: the buffer is full.
bool drain_stack(Decoder& d, LzwExpanderState& state) {
    const uint8_t* stack = d.table + StackOffset;
    while (state.left_to_write > 0) {
        *d.out++ = stack[--state.stack_position];
        --state.left_to_write;
        if (d.out == d.end) return false;
    }
    return true;
}

// Writes exactly the length bytes of code's string at out, with room for them: from its kept
// head, from its last appearance, or walked through the table.
void copy_string(const LzwExpanderState& state, const uint8_t* table, const Decoder& d,
                 uint16_t code, uint8_t* out, uint32_t length) {
    if (length <= ShortCopy) {
        std::memcpy(out, state.string_heads[code].data(), length);
        return;
    }
    const auto in_buffer = static_cast<uint32_t>(out - d.buffer);
    const uint32_t back = d.call_start + in_buffer - state.string_at[code];
    if (back >= length && back <= in_buffer) {
        std::memcpy(out, out - back, length);
        return;
    }
    const uint32_t before = back - in_buffer; // bytes of the string that precede the buffer
    if (back < length || before > lzw::HistoryBytes) {
        walk_string(table, code, out, static_cast<uint16_t>(length));
        return;
    }
    const uint32_t from_history = std::min(before, length);
    const uint32_t at = state.string_at[code] & HistoryMask;
    const uint32_t first_part = std::min(from_history, lzw::HistoryBytes - at);
    std::memcpy(out, state.history.data() + at, first_part);
    std::memcpy(out + first_part, state.history.data(), from_history - first_part);
    std::memcpy(out + from_history, d.buffer, length - from_history);
}

// Keeps the bytes this call produced as the newest part of the history.
void keep_history(LzwExpanderState& state, const uint8_t* bytes, uint32_t count) {
    if (count > lzw::HistoryBytes) {
        state.produced += count - lzw::HistoryBytes;
        bytes += count - lzw::HistoryBytes;
        count = lzw::HistoryBytes;
    }
    const uint32_t at = state.produced & HistoryMask;
    const uint32_t first_part = std::min(count, lzw::HistoryBytes - at);
    std::memcpy(state.history.data() + at, bytes, first_part);
    std::memcpy(state.history.data(), bytes + first_part, count - first_part);
    state.produced += count;
}

// Eight bytes of the window, the first one lowest.
inline uint64_t load_word(const uint8_t* p) {
    return uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 | uint64_t{p[3]} << 24 |
           uint64_t{p[4]} << 32 | uint64_t{p[5]} << 40 | uint64_t{p[6]} << 48 |
           uint64_t{p[7]} << 56;
}

Outcome expand_buffer(Decoder& d, SourceReader& input) {
    auto& state = expander();
    if (state.resume == ResumeString) {
        state.resume = ResumeNone;
        if (state.left_to_write > 0 && !drain_stack(d, state)) {
            state.resume = ResumeString;
            return Outcome::Full;
        }
        if (!finish_string(d, state)) return Outcome::Failed;
    }
    state.resume = ResumeNone;

    // Everything the loop touches is held in locals, put back into the state (and d) before
    // the slow paths and on the way out. While the source's window has eight bytes ahead, the
    // bit buffer is filled with whole bytes beyond the code being read; they go back to the
    // window (the read position steps back over them) before the source is called and on the
    // way out, so that only the bytes holding the codes read are taken.
    uint64_t bits = state.bit_buffer;
    unsigned bit_count = state.bit_count;
    unsigned width = state.width;
    uint32_t next_code = state.next_code;
    uint32_t old_code = state.old_code;
    uint32_t old_info = state.string_info[old_code]; // kept along with old_code
    uint8_t first_byte = state.first_byte;
    uint32_t first_code = state.first_code != 0 ? 1 : 0;
    uint32_t previous_start = state.previous_start;
    const uint32_t* const info = state.string_info.data();
    const StringHead* const heads = state.string_heads.data();
    uint32_t* const string_at = state.string_at.data();
    uint8_t* const table = d.table;
    uint8_t* const buffer = d.buffer;
    uint8_t* const out_end = d.end;
    // The stream position of an output pointer is its address plus this bias (modulo 2^32).
    const uint32_t position_bias =
        d.call_start - static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer));
    uint8_t* out = d.out;
    const uint8_t* p = input.cursor();
    const uint8_t* source_end = p + input.available();
    Outcome outcome = Outcome::Failed;

    // Whole bytes in the bit buffer that were read ahead go back to the window. They are the
    // newest bytes, all from the window's part not yet handed back to the source; whole bytes
    // beyond those were fetched for a code that a volume end cut, and stay.
    auto give_back = [&] {
        const size_t back =
            std::min<size_t>(bit_count / 8, static_cast<size_t>(p - input.cursor()));
        p -= back;
        bit_count -= static_cast<unsigned>(back * 8);
        bits &= (uint64_t{1} << bit_count) - 1;
    };

    for (;;) {
        if (bit_count < width) {
            constexpr size_t WordBytes = 8;
            if (static_cast<size_t>(source_end - p) >= WordBytes) [[likely]] {
                // Top the buffer up to at least 56 bits with whole bytes.
                // The bits above the new count come from the bytes that the next top-up loads
                // again into the same places, so they need no clearing.
                const unsigned whole = (63 - bit_count) / 8;
                bits |= load_word(p) << bit_count;
                p += whole;
                bit_count += whole * 8;
            } else {
                // Near the end of the window: fetch only the bytes this code needs, since what
                // follows the stream is not ours to read.
                give_back();
                while (bit_count < width) {
                    uint16_t value;
                    if (p != source_end) {
                        value = *p++;
                    } else {
                        input.advance(static_cast<size_t>(p - input.cursor()));
                        value = input.next();
                        p = input.cursor();
                        source_end = p + input.available();
                        if (value >= SourceEnd) {
                            // The volume's data ended inside or before a code: the bytes
                            // fetched for it stay in the buffer.
                            if (value == SourceVolumeEnd) {
                                state.resume = ResumeVolume;
                                outcome = Outcome::VolumeEnd;
                            }
                            goto stopped; // otherwise the data ended inside a code, or failed
                        }
                    }
                    bits |= uint64_t{value} << bit_count;
                    bit_count += 8;
                }
            }
        }
        const auto code = static_cast<uint32_t>(bits & ((1u << width) - 1));
        bits >>= width;
        bit_count -= width;

        if (code - FirstControlCode < FirstEntry - FirstControlCode) [[unlikely]] {
            switch (code) {
            case CodeEndBlock: // the rest of this byte is filler
                bits >>= bit_count % 8;
                bit_count -= bit_count % 8;
                break;
            case CodeWiden:
                if (width == MaximumWidth) goto done;
                ++width;
                break;
            case CodeEnd:
                state.fresh = 1;
                outcome = Outcome::Ended;
                goto done;
            case CodeReset:
                width = MinimumWidth;
                next_code = FirstEntry;
                first_code = 1;
                break;
            default: // the no-op and the unused codes
                break;
            }
            continue;
        }

        // Only the next entry itself may be used before it is defined, and only when there is
        // a previous string to define it from: the old string and its own first byte.
        uint32_t base = code;
        uint32_t extra = 0;
        if (code >= next_code) [[unlikely]] {
            if (code > next_code || first_code) goto done;
            base = old_code;
            extra = 1;
        }
        const uint32_t base_info = info[base];
        const uint32_t base_length = base_info & 0xFFFF;
        const uint32_t length = base_length + extra;
        const auto room = static_cast<size_t>(out_end - out);
        const uint32_t start =
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(out)) + position_bias;

        if (length <= ShortCopy && room >= ShortCopy) [[likely]] {
            // All 16 bytes of the head go out; those past the string are overwritten by the
            // strings after it or lie past the bytes produced.
            std::memcpy(out, heads[base].data(), ShortCopy);
        } else if (length > room) [[unlikely]] {
            // The string does not fit: stack it, write what fits and keep the rest for later.
            give_back();
            state.bit_buffer = static_cast<uint32_t>(bits);
            state.bit_count = static_cast<uint8_t>(bit_count);
            state.width = static_cast<uint8_t>(width);
            state.next_code = static_cast<uint16_t>(next_code);
            state.old_code = static_cast<uint16_t>(old_code);
            state.in_code = static_cast<uint16_t>(code);
            state.first_code = first_code ? 1 : 0;
            state.previous_start = previous_start;
            state.string_start = start;
            input.advance(static_cast<size_t>(p - input.cursor()));
            uint16_t position = 0;
            if (!push_string(table, static_cast<uint16_t>(base), first_byte, extra != 0, position))
                return Outcome::Failed;
            state.first_byte = table[StackOffset + position - 1];
            state.entry_byte = state.first_byte;
            state.stack_position = position;
            state.left_to_write = position;
            d.out = out;
            // The string is longer than the room left, so the buffer fills before it is out.
            drain_stack(d, state);
            state.resume = ResumeString;
            return Outcome::Full;
        } else {
            copy_string(state, table, d, static_cast<uint16_t>(base), out, base_length);
            // A long string is found again where it was last written. (A short one needs no
            // position: the entries made from it take the position of this occurrence.)
            string_at[base] = start;
        }
        if (extra != 0) out[base_length] = first_byte;
        first_byte = static_cast<uint8_t>(base_info >> 16);
        out += length;
        if (out == out_end) [[unlikely]] {
            // Exactly full: the next call makes the entry, with nothing left to write.
            state.left_to_write = 0;
            state.stack_position = 0;
            state.resume = ResumeString;
            state.string_start = start;
            state.in_code = static_cast<uint16_t>(code);
            outcome = Outcome::Full;
            goto done;
        }
        // The whole string is out: make the entry it implies. The first code after a reset
        // makes none; what is written for it here goes before the next entry is made there.
        if (next_code >= TableFull) [[unlikely]]
            goto done; // never on a first code
        make_entry(state, table, static_cast<uint16_t>(next_code), static_cast<uint16_t>(old_code),
                   old_info, first_byte, previous_start);
        next_code += 1 - first_code;
        first_code = 0;
        old_code = code;
        old_info = base_info + extra; // an undefined code is the entry just made
        previous_start = start;
    }

done:
    give_back();
stopped:
    state.bit_buffer = static_cast<uint32_t>(bits);
    state.bit_count = static_cast<uint8_t>(bit_count);
    state.width = static_cast<uint8_t>(width);
    state.next_code = static_cast<uint16_t>(next_code);
    state.old_code = static_cast<uint16_t>(old_code);
    state.first_byte = first_byte;
    state.entry_byte = first_byte;
    state.first_code = first_code ? 1 : 0;
    state.previous_start = previous_start;
    d.out = out;
    input.advance(static_cast<size_t>(p - input.cursor()));
    return outcome;
}

void release_table() {
    auto& state = expander();
    if (state.table != MemHandleNone) kt_MemFree(state.table);
    state.table = MemHandleNone;
}

} // namespace

int16_t kt_Compress1(ByteSource source, uint8_t* buffer, uint16_t capacity, uint16_t& count,
                     uint8_t& ended) {
    auto& state = compressor();
    count = 0;
    ended = 0;
    if (source.next == nullptr || buffer == nullptr || capacity < Compress1MinimumCapacity) {
        kt_Compress1Reset();
        return -1;
    }
    if (state.fresh != 0) {
        state.dictionary = kt_MemAlloc(DictionaryBytes);
        if (state.dictionary == MemHandleNone) return -1;
    }
    int16_t result = -1;
    {
        BufferLock dictionary{state.dictionary, Contents::Modified};
        if (!dictionary) {
            kt_Fail(KtError::VmLock);
        } else {
            // The dictionary is written out only for a snapshot; until then it keeps what
            // earlier generations left in the entries that the current one has not reached.
            // A new stream's is cleared by the first snapshot that needs it.
            if (state.fresh != 0) state.dictionary_blank = 1;
            SourceReader input{source};
            result = compress_block(input, buffer, capacity, count);
        }
    }
    if (result != 0) {
        count = 0;
        state.fresh = 1;
    }
    ended = state.fresh;
    if (state.fresh != 0) release_dictionary();
    return result;
}

void kt_Compress1Reset() {
    release_dictionary();
    compressor().fresh = 1;
}

int16_t kt_Expand1(ByteSource source, uint8_t* buffer, uint16_t capacity, uint16_t& count,
                   uint8_t& ended) {
    auto& state = expander();
    count = 0;
    ended = 0;
    if (source.next == nullptr || buffer == nullptr || capacity == 0) {
        kt_Expand1Reset();
        return -1;
    }
    if (state.fresh != 0) {
        state.table = kt_MemAlloc(TableBytes);
        if (state.table == MemHandleNone) return -1;
    }
    Outcome outcome = Outcome::Failed;
    uint16_t produced = 0;
    {
        BufferLock table{state.table, Contents::Modified};
        if (!table) {
            kt_Fail(KtError::VmLock);
        } else {
            if (state.fresh != 0) {
                state.fresh = 0;
                state.resume = ResumeNone;
                state.bit_buffer = 0;
                state.bit_count = 0;
                state.width = MinimumWidth;
                state.next_code = FirstEntry;
                state.first_code = 1;
                start_strings(state);
            }
            Decoder decoder{table.data(), buffer, buffer, buffer + capacity, state.produced};
            SourceReader input{source};
            outcome = expand_buffer(decoder, input);
            produced = static_cast<uint16_t>(decoder.out - buffer);
            keep_history(state, buffer, produced);
        }
    }
    if (outcome == Outcome::Failed) {
        kt_Expand1Reset();
        return -1;
    }
    count = produced;
    ended = outcome == Outcome::Ended ? 1 : 0;
    if (state.fresh != 0) release_table();
    return 0;
}

void kt_Expand1Reset() {
    release_table();
    auto& state = expander();
    state.fresh = 1;
    state.resume = ResumeNone;
}

bool kt_SaveCompress1(uint16_t handle) {
    auto& state = compressor();
    uint8_t record[saved::Bytes];
    record[saved::Fresh] = state.fresh;
    record[saved::Pending] = state.pending;
    store_le16(record + saved::NextCode, state.next_code);
    store_le16(record + saved::Prefix, state.prefix);
    record[saved::CurrentByte] = state.current_byte;
    record[saved::Width] = state.width;
    store_le16(record + saved::Threshold, state.threshold);
    store_le16(record + saved::SavedCode, state.saved_code);
    const dos::Result wrote = dos::write(handle, record, saved::Bytes);
    if (!wrote.ok() || wrote.value != saved::Bytes) return false;
    if (state.fresh != 0) return true;
    BufferLock dictionary{state.dictionary, Contents::Modified};
    if (!dictionary) return false;
    if (state.dictionary_blank != 0) std::memset(dictionary.data(), 0, DictionaryBytes);
    state.dictionary_blank = 0;
    write_dictionary(dictionary.data());
    const dos::Result wrote_dictionary = dos::write(handle, dictionary.data(), DictionaryBytes);
    return wrote_dictionary.ok() && wrote_dictionary.value == DictionaryBytes;
}

bool kt_LoadCompress1(uint16_t handle) {
    auto& state = compressor();
    uint8_t record[saved::Bytes];
    const dos::Result read = dos::read(handle, record, saved::Bytes);
    if (!read.ok() || read.value != saved::Bytes) return false;
    state.fresh = record[saved::Fresh];
    state.pending = record[saved::Pending];
    state.next_code = load_le16(record + saved::NextCode);
    state.prefix = load_le16(record + saved::Prefix);
    state.current_byte = record[saved::CurrentByte];
    state.width = record[saved::Width];
    state.threshold = load_le16(record + saved::Threshold);
    state.saved_code = load_le16(record + saved::SavedCode);
    state.index_exact = 0; // the index no longer matches next_code
    state.dictionary_blank = 0;
    if (state.fresh != 0) {
        release_dictionary();
        return true;
    }
    bool loaded = false;
    // The stream that was open at the snapshot may have ended since, giving its dictionary back.
    if (state.dictionary == MemHandleNone) state.dictionary = kt_MemAlloc(DictionaryBytes);
    if (state.dictionary != MemHandleNone) {
        BufferLock dictionary{state.dictionary, Contents::Modified};
        if (dictionary) {
            const dos::Result read_dictionary =
                dos::read(handle, dictionary.data(), DictionaryBytes);
            loaded = read_dictionary.ok() && read_dictionary.value == DictionaryBytes &&
                     state.width >= MinimumWidth && state.width <= MaximumWidth &&
                     state.prefix < TableFull && rebuild_index(dictionary.data(), state.next_code);
        }
    }
    // A stream that cannot be put back is dropped rather than left half restored.
    if (!loaded) kt_Compress1Reset();
    return loaded;
}
