// Method 1's compressor: strings matched through the lookup index, codes packed into blocks.
#include <algorithm>
#include <array>

#include "engine/backup/source_reader.h"
#include "engine/codec/lzw.h"
#include "engine/codec/lzw_shared.h"
#include "engine/core/errors.h"
#include "engine/core/work_memory.h"
#include "platform/bytes.h"

using namespace lzw;

namespace {

// Bytes kept free after the output limit: room for the code that closes a block, or the end code.
constexpr uint16_t BlockReserve = 4;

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

// After a new entry: at the threshold, widen or (at 12 bits) reset. True when the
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

// The registers of the main loop: the writer's and the coding state's fields and the source's
// window, in locals for as long as the loop runs. They are loaded from c once when it starts
// and put back once when it stops.
struct Registers {
    const uint8_t* p;
    const uint8_t* end;
    uint64_t bits;
    unsigned bit_count; // below 8 between codes: whole bytes are stored at once
    uint8_t* out;
    unsigned width;
    uint32_t prefix;
    uint32_t last_byte;
    uint32_t next_code;
    uint32_t threshold;
    uint32_t* keys;

    static Registers load(const Coding& c, SourceReader& input) {
        auto& state = compressor();
        Registers r{input.cursor(),
                    input.cursor() + input.available(),
                    c.writer.bits,
                    c.writer.bit_count,
                    c.writer.out,
                    c.writer.width,
                    c.prefix,
                    c.byte,
                    c.next_code,
                    c.threshold,
                    state.keys[state.generation].data()};
        for (; r.bit_count >= 8; r.bit_count -= 8, r.bits >>= 8)
            *r.out++ = static_cast<uint8_t>(r.bits);
        return r;
    }

    void store(Coding& c, SourceReader& input) const {
        c.writer.bits = bits;
        c.writer.bit_count = bit_count;
        c.writer.out = out;
        c.next_code = static_cast<uint16_t>(next_code);
        c.prefix = static_cast<uint16_t>(prefix & IndexCodeMask);
        c.byte = static_cast<uint8_t>(last_byte);
        input.advance(static_cast<size_t>(p - input.cursor()));
    }
};

// Why the main loop stopped. At a full block, entry is the entry made with the string whose
// code filled it; at the threshold, the loop stops for the width change or reset.
struct LoopExit {
    enum Kind : uint8_t { BlockFull, Threshold, Source } kind;
    uint32_t entry = 0;
    uint16_t source_value = 0; // Source: what the source gave instead of a byte
};

// Matches bytes against the dictionary and writes a code for every string that cannot be
// extended, until the block is full, an entry reaches the threshold or the source has no byte.
// Bytes come straight from the source's window while it has one.
[[gnu::always_inline]] inline LoopExit code_until_stop(Registers& r, const uint8_t* const limit,
                                                       SourceReader& input) {
    auto& state = compressor();
    uint32_t* const index = state.index.data();
    for (;;) {
        // The fast stretch, while the source's window lasts and the entries made stay below
        // the threshold (so below 4,096) and the block's limit: every byte takes the same
        // steps, without a branch on whether the string goes on. A miss finds a free slot,
        // whose value 0 leaves the key as the next prefix (see index_key), and makes an entry;
        // the codes go out afterwards, read back from the entries' keys. Only a slot taken by
        // another pair branches off to look further along.
        if (r.next_code < r.threshold) {
            // The block closes after the code that brings it to its limit.
            const ptrdiff_t short_bits = (limit - r.out) * 8 - static_cast<ptrdiff_t>(r.bit_count);
            const uint32_t codes_to_limit =
                short_bits <= 0 ? 1 : static_cast<uint32_t>((short_bits + r.width - 1) / r.width);
            const uint32_t first_entry = r.next_code;
            const uint32_t closing = r.next_code + codes_to_limit;
            const uint32_t stop = std::min(r.threshold, closing);
            uint32_t prefix = r.prefix;
            uint32_t next_code = r.next_code;
            uint32_t* const keys = r.keys;
            const uint8_t* p = r.p;
            const uint8_t* const end = r.end;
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
            r.p = p;
            r.prefix = prefix;
            r.next_code = next_code;
            for (uint32_t entry = first_entry; entry < next_code; ++entry) {
                r.bits |= uint64_t{keys[entry] >> 8} << r.bit_count;
                r.bit_count += r.width;
                store_le32(r.out, static_cast<uint32_t>(r.bits));
                r.out += r.bit_count / 8;
                r.bits >>= r.bit_count & ~7u;
                r.bit_count %= 8;
            }
            if (next_code != first_entry) r.last_byte = keys[next_code - 1] & 0xFF;
            if (next_code == closing) {
                // A closed block keeps the code it wrote last.
                r.prefix = keys[next_code - 1] >> 8;
                return {LoopExit::BlockFull, next_code - 1};
            }
        }
        r.prefix &= IndexCodeMask;

        // One string the careful way: across the end of the source's window, or when its
        // entry reaches the threshold.
        uint32_t value;
        uint32_t slot;
        uint32_t key;
        for (;;) {
            if (r.p != r.end) {
                value = *r.p++;
            } else {
                input.advance(static_cast<size_t>(r.p - input.cursor()));
                value = input.next();
                r.p = input.cursor();
                r.end = r.p + input.available();
                if (value >= SourceEnd) return {LoopExit::Source, 0, static_cast<uint16_t>(value)};
            }
            key = index_key(r.prefix, value);
            slot = index_find(index, r.prefix, value);
            const uint32_t found = index[slot] ^ key;
            if (index[slot] == 0) break;
            r.prefix = found;
        }
        // Add (prefix, value) as entry next_code; when the dictionary is full, only the link
        // is made, and the reset that follows drops it.
        const uint32_t entry = r.next_code;
        if (entry != TableFull) {
            index[slot] = key ^ entry;
            r.keys[entry] = entry_key(r.prefix, value);
            ++r.next_code;
        } else {
            state.full_link = static_cast<uint16_t>(r.prefix);
        }
        r.last_byte = value;
        // Write the prefix (never a control code). Four bytes are stored every time, without a
        // branch, and the whole ones kept: out stays below the limit, which leaves room.
        r.bits |= uint64_t{r.prefix} << r.bit_count;
        r.bit_count += r.width;
        store_le32(r.out, static_cast<uint32_t>(r.bits));
        r.out += r.bit_count / 8;
        r.bits >>= r.bit_count & ~7u;
        r.bit_count %= 8;
        if (r.out >= limit) [[unlikely]]
            return {LoopExit::BlockFull, entry};
        if (entry == r.threshold) return {LoopExit::Threshold, entry};
        r.prefix = value;
    }
}

// Codes strings until the block is full or the source stops. The rare steps between runs of
// the main loop (a width change or a reset at the threshold, the code that closes a full
// block) work on c.
Stop code_strings(Coding& c, SourceReader& input) {
    for (;;) {
        Registers r = Registers::load(c, input);
        const LoopExit exit = code_until_stop(r, c.writer.limit, input);
        r.store(c, input);
        switch (exit.kind) {
        case LoopExit::BlockFull:
            // The entry just made waits for its width check.
            c.writer.put(CodeEndBlock);
            compressor().pending = PendingWidthCheck;
            compressor().saved_code = static_cast<uint16_t>(exit.entry);
            return Stop::BlockFull;
        case LoopExit::Threshold:
            if (grow_or_reset(c)) return Stop::BlockFull;
            c.prefix = c.byte; // the byte that ended the string begins the next one
            break;
        case LoopExit::Source:
            return stop_of(exit.source_value);
        }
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

} // namespace

void lzw::release_dictionary() {
    auto& state = compressor();
    if (state.dictionary != MemHandleNone) kt_MemFree(state.dictionary);
    state.dictionary = MemHandleNone;
}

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
