// Method 1's expander: codes read from the stream, strings copied out from where they last
// appeared.
#include <algorithm>
#include <array>
#include <cstring>

#include "engine/backup/source_reader.h"
#include "engine/codec/lzw.h"
#include "engine/codec/lzw_shared.h"
#include "engine/core/errors.h"
#include "engine/core/work_memory.h"
#include "platform/bytes.h"

using namespace lzw;

namespace {

// The expander's table: 4,096 entries of 3 bytes (prefix code, byte), then the string stack.
constexpr size_t TableEntryBytes = 3;
constexpr size_t TablePrefix = 0;
constexpr size_t TableByte = 2;
constexpr size_t StackOffset = lzw::CodeCount * TableEntryBytes;
constexpr uint16_t StackBytes = 4096;
constexpr uint16_t TableBytes = StackOffset + StackBytes;
static_assert(TableBytes == 16384);

enum Resume : uint8_t { ResumeNone = 0, ResumeString = 1, ResumeVolume = 3 };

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

// The whole string is out: make the entry it implies.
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

// Everything the decoding loop touches, held in locals while it runs: loaded from the state
// (and the decoder) once when the loop starts, put back once when it stops.
struct Registers {
    uint64_t bits;
    unsigned bit_count;
    unsigned width;
    uint32_t next_code;
    uint32_t old_code;
    uint32_t old_info; // kept along with old_code
    uint8_t first_byte;
    uint32_t first_code;
    uint32_t previous_start;
    uint8_t* out;
    const uint8_t* p;
    const uint8_t* source_end;

    static Registers load(const LzwExpanderState& state, const Decoder& d,
                          const SourceReader& input) {
        return {state.bit_buffer,     state.bit_count,
                state.width,          state.next_code,
                state.old_code,       state.string_info[state.old_code],
                state.first_byte,     state.first_code != 0 ? 1u : 0u,
                state.previous_start, d.out,
                input.cursor(),       input.cursor() + input.available()};
    }

    void store(LzwExpanderState& state, Decoder& d, SourceReader& input) const {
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
    }

    // Whole bytes in the bit buffer that were read ahead go back to the window. They are the
    // newest bytes, all from the window's part not yet handed back to the source; whole bytes
    // beyond those were fetched for a code that a volume end cut, and stay.
    void give_back(const SourceReader& input) {
        const size_t back =
            std::min<size_t>(bit_count / 8, static_cast<size_t>(p - input.cursor()));
        p -= back;
        bit_count -= static_cast<unsigned>(back * 8);
        bits &= (uint64_t{1} << bit_count) - 1;
    }
};

// Why the decoding loop stopped. Cut: the data ended inside or before a code, whose bytes
// fetched so far stay in the bit buffer. Overflow: the string of base (and its first byte
// again when extra) does not fit in the room left.
struct LoopExit {
    Outcome outcome;
    bool cut = false;
    bool overflow = false;
    uint32_t base = 0;
    uint32_t extra = 0;
};

// Reads codes and writes their strings until the buffer is full, the stream or the volume's
// data ends, or the stream is found to be none this compressor writes. While the source's
// window has eight bytes ahead, the bit buffer is filled with whole bytes beyond the code
// being read; they go back to the window (the read position steps back over them) before the
// source is called and on the way out, so that only the bytes holding the codes read are taken.
[[gnu::always_inline]] inline LoopExit decode_until_stop(Registers& r, LzwExpanderState& state,
                                                         const Decoder& d, SourceReader& input) {
    const uint32_t* const info = state.string_info.data();
    const StringHead* const heads = state.string_heads.data();
    uint32_t* const string_at = state.string_at.data();
    uint8_t* const table = d.table;
    uint8_t* const out_end = d.end;
    // The stream position of an output pointer is its address plus this bias (modulo 2^32).
    const uint32_t position_bias =
        d.call_start - static_cast<uint32_t>(reinterpret_cast<uintptr_t>(d.buffer));

    for (;;) {
        if (r.bit_count < r.width) {
            constexpr size_t WordBytes = 8;
            if (static_cast<size_t>(r.source_end - r.p) >= WordBytes) [[likely]] {
                // Top the buffer up to at least 56 bits with whole bytes.
                // The bits above the new count come from the bytes that the next top-up loads
                // again into the same places, so they need no clearing.
                const unsigned whole = (63 - r.bit_count) / 8;
                r.bits |= load_word(r.p) << r.bit_count;
                r.p += whole;
                r.bit_count += whole * 8;
            } else {
                // Near the end of the window: fetch only the bytes this code needs, since what
                // follows the stream is not ours to read.
                r.give_back(input);
                while (r.bit_count < r.width) {
                    uint16_t value;
                    if (r.p != r.source_end) {
                        value = *r.p++;
                    } else {
                        input.advance(static_cast<size_t>(r.p - input.cursor()));
                        value = input.next();
                        r.p = input.cursor();
                        r.source_end = r.p + input.available();
                        if (value >= SourceEnd) {
                            // The volume's data ended inside or before a code: the bytes
                            // fetched for it stay in the buffer. Otherwise the data ended
                            // inside a code, or failed.
                            if (value != SourceVolumeEnd) return {Outcome::Failed, true};
                            state.resume = ResumeVolume;
                            return {Outcome::VolumeEnd, true};
                        }
                    }
                    r.bits |= uint64_t{value} << r.bit_count;
                    r.bit_count += 8;
                }
            }
        }
        const auto code = static_cast<uint32_t>(r.bits & ((1u << r.width) - 1));
        r.bits >>= r.width;
        r.bit_count -= r.width;

        if (code - FirstControlCode < FirstEntry - FirstControlCode) [[unlikely]] {
            switch (code) {
            case CodeEndBlock: // the rest of this byte is filler
                r.bits >>= r.bit_count % 8;
                r.bit_count -= r.bit_count % 8;
                break;
            case CodeWiden:
                if (r.width == MaximumWidth) return {Outcome::Failed};
                ++r.width;
                break;
            case CodeEnd:
                state.fresh = 1;
                return {Outcome::Ended};
            case CodeReset:
                r.width = MinimumWidth;
                r.next_code = FirstEntry;
                r.first_code = 1;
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
        if (code >= r.next_code) [[unlikely]] {
            if (code > r.next_code || r.first_code) return {Outcome::Failed};
            base = r.old_code;
            extra = 1;
        }
        const uint32_t base_info = info[base];
        const uint32_t base_length = base_info & 0xFFFF;
        const uint32_t length = base_length + extra;
        const auto room = static_cast<size_t>(out_end - r.out);
        const uint32_t start =
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(r.out)) + position_bias;

        if (length <= ShortCopy && room >= ShortCopy) [[likely]] {
            // All 16 bytes of the head go out; those past the string are overwritten by the
            // strings after it or lie past the bytes produced.
            std::memcpy(r.out, heads[base].data(), ShortCopy);
        } else if (length > room) [[unlikely]] {
            state.in_code = static_cast<uint16_t>(code);
            state.string_start = start;
            return {Outcome::Full, false, true, base, extra};
        } else {
            copy_string(state, table, d, static_cast<uint16_t>(base), r.out, base_length);
            // A long string is found again where it was last written. (A short one needs no
            // position: the entries made from it take the position of this occurrence.)
            string_at[base] = start;
        }
        if (extra != 0) r.out[base_length] = r.first_byte;
        r.first_byte = static_cast<uint8_t>(base_info >> 16);
        r.out += length;
        if (r.out == out_end) [[unlikely]] {
            // Exactly full: the next call makes the entry, with nothing left to write.
            state.left_to_write = 0;
            state.stack_position = 0;
            state.resume = ResumeString;
            state.string_start = start;
            state.in_code = static_cast<uint16_t>(code);
            return {Outcome::Full};
        }
        // The whole string is out: make the entry it implies. The first code after a reset
        // makes none; what is written for it here goes before the next entry is made there.
        if (r.next_code >= TableFull) [[unlikely]]
            return {Outcome::Failed}; // never on a first code
        make_entry(state, table, static_cast<uint16_t>(r.next_code),
                   static_cast<uint16_t>(r.old_code), r.old_info, r.first_byte, r.previous_start);
        r.next_code += 1 - r.first_code;
        r.first_code = 0;
        r.old_code = code;
        r.old_info = base_info + extra; // an undefined code is the entry just made
        r.previous_start = start;
    }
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

    Registers r = Registers::load(state, d, input);
    const LoopExit exit = decode_until_stop(r, state, d, input);
    if (!exit.cut) r.give_back(input);
    r.store(state, d, input);
    if (!exit.overflow) return exit.outcome;

    // The string does not fit: stack it, write what fits and keep the rest for later.
    uint16_t position = 0;
    if (!push_string(d.table, static_cast<uint16_t>(exit.base), r.first_byte, exit.extra != 0,
                     position))
        return Outcome::Failed;
    state.first_byte = d.table[StackOffset + position - 1];
    state.entry_byte = state.first_byte;
    state.stack_position = position;
    state.left_to_write = position;
    // The string is longer than the room left, so the buffer fills before it is out.
    drain_stack(d, state);
    state.resume = ResumeString;
    return Outcome::Full;
}

void release_table() {
    auto& state = expander();
    if (state.table != MemHandleNone) kt_MemFree(state.table);
    state.table = MemHandleNone;
}

} // namespace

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
