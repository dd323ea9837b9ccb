#include "engine/codec/rle.h"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/backup/source_reader.h"
#include "engine/core/engine_state.h"
#include "platform/dos/dos.h"

namespace {

// Stream bytes: DF 00 ends the stream, DF n (n = 1-3) is n times DFh, DF n b is n times b.
constexpr uint8_t Escape = 0xDF;
constexpr uint8_t EndMarker = 0x00;
constexpr uint8_t ShortestCodedRun = 4;
constexpr uint8_t LongestRun = 255;
constexpr unsigned RunWrap = 256; // the count of a run wraps here

// The most one step writes (a coded run) plus the end marker: kept free after the limit.
constexpr uint16_t BlockReserve = 5;

enum Decoder : uint8_t { DecoderNormal = 0, DecoderEscape = 1, DecoderRunByte = 2 };

constexpr size_t SavedBytes = 4; // fresh, run, count, pending

RleCompressorState& compressor() {
    return g_engine.rle.compressor;
}
RleExpanderState& expander() {
    return g_engine.rle.expander;
}

uint8_t* write_run(uint8_t* out, uint8_t byte, uint8_t count) {
    if (count >= ShortestCodedRun) {
        out[0] = Escape;
        out[1] = count;
        out[2] = byte;
        return out + 3;
    }
    if (byte == Escape) {
        out[0] = Escape;
        out[1] = count;
        return out + 2;
    }
    for (uint8_t i = 0; i < count; ++i)
        *out++ = byte;
    return out;
}

// The compressor's pending byte or run, held in registers during a call.
struct Pending {
    uint8_t byte;
    uint8_t run;
    uint8_t count;

    void start(uint8_t x) {
        byte = x;
        // DFh cannot stand for itself, so even one of them is a run.
        run = x == Escape ? 1 : 0;
        count = 1;
    }

    // One input byte; writes at most 3 bytes.
    uint8_t* take(uint8_t x, uint8_t* out) {
        if (run == 0) {
            if (x == byte) {
                run = 1;
                count = 2;
                return out;
            }
            *out++ = byte;
            start(x);
            return out;
        }
        if (x == byte) {
            if (++count == 0) return wrap(out);
            return out;
        }
        out = write_run(out, byte, count);
        start(x);
        return out;
    }

    // The run has reached 256: the first 255 go out, the 256th stays pending.
    uint8_t* wrap(uint8_t* out) {
        out = write_run(out, byte, LongestRun);
        if (byte == Escape) {
            count = 1;
        } else {
            run = 0;
        }
        return out;
    }

    uint8_t* flush(uint8_t* out) {
        if (run == 0) {
            *out++ = byte;
            return out;
        }
        return write_run(out, byte, count);
    }
};

#if defined(__SSE2__)
constexpr size_t Lane = 16;

__m128i load_lane(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

uint32_t lane_mask(__m128i bits) {
    return static_cast<uint32_t>(_mm_movemask_epi8(bits));
}
#endif

// The first of the bytes at p (from start, at most count) that is DFh or the fourth of a run
// of equal bytes; count if there is none. start is at least 3, so that every byte has three
// predecessors at p.
size_t first_stop(const uint8_t* p, size_t start, size_t count) {
    size_t i = start;
#if defined(__SSE2__)
    const __m128i escape = _mm_set1_epi8(static_cast<char>(Escape));
    for (; i + Lane <= count; i += Lane) {
        const __m128i bytes = load_lane(p + i);
        const __m128i back1 = load_lane(p + i - 1);
        const __m128i back2 = load_lane(p + i - 2);
        const __m128i back3 = load_lane(p + i - 3);
        const __m128i fourth =
            _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(bytes, back1), _mm_cmpeq_epi8(back1, back2)),
                          _mm_cmpeq_epi8(back2, back3));
        const uint32_t stops = lane_mask(_mm_or_si128(fourth, _mm_cmpeq_epi8(bytes, escape)));
        if (stops != 0) return i + static_cast<size_t>(__builtin_ctz(stops));
    }
#endif
    for (; i < count; ++i) {
        if (p[i] == Escape || (p[i] == p[i - 1] && p[i - 1] == p[i - 2] && p[i - 2] == p[i - 3]))
            return i;
    }
    return count;
}

// How many of the bytes at p (at most count) the compressor passes through unchanged, behind
// the pending single byte before (never DFh): a stretch with no DFh and no run of 4 or more
// (runs of 2 or 3 are written as they stand) whose last byte differs from the one before it.
// Taken one at a time they would write before and all but the last of them, leaving the last
// pending, and after k of them at most k bytes are out: when count keeps the block below its
// limit, the block cannot end inside the stretch. A run can begin at the pending byte at the
// earliest.
size_t literal_stretch(const uint8_t* p, size_t count, uint8_t before) {
    constexpr size_t LookBack = 3;
    size_t stop = 0;
    while (stop < count && stop < LookBack && p[stop] != Escape)
        ++stop;
    if (stop == LookBack && p[0] == before && p[1] == before && p[2] == before) stop = 2;
    if (stop == LookBack) stop = first_stop(p, LookBack, count);
    // Step back out of a run of 2 or 3 that the stretch would end inside.
    while (stop > 0 && p[stop - 1] == (stop >= 2 ? p[stop - 2] : before))
        --stop;
    return stop;
}

// How many of the bytes at p (at most count) equal byte.
size_t run_length(const uint8_t* p, size_t count, uint8_t byte) {
    size_t i = 0;
#if defined(__SSE2__)
    constexpr uint32_t WholeLane = 0xFFFF;
    const __m128i repeated = _mm_set1_epi8(static_cast<char>(byte));
    for (; i + Lane <= count; i += Lane) {
        const uint32_t same = lane_mask(_mm_cmpeq_epi8(load_lane(p + i), repeated));
        if (same != WholeLane) return i + static_cast<size_t>(__builtin_ctz(~same));
    }
#endif
    while (i < count && p[i] == byte)
        ++i;
    return i;
}

// Takes bytes from the open window while the block is below its limit. Literal stretches are
// copied at once (they write one byte for each byte taken), and a run of equal bytes is
// counted in one scan: it writes nothing until it wraps, so the limit cannot change meanwhile.
uint8_t* compress_window(SourceReader& input, Pending& pending, uint8_t* out,
                         const uint8_t* limit) {
    const uint8_t* p = input.cursor();
    const uint8_t* const end = p + input.available();
    while (p < end && out <= limit) {
        if (pending.run == 0) {
            const size_t steps =
                std::min(static_cast<size_t>(end - p), static_cast<size_t>(limit - out) + 1);
            const size_t plain = literal_stretch(p, steps, pending.byte);
            if (plain > 0) {
                *out++ = pending.byte;
                std::memcpy(out, p, plain - 1);
                out += plain - 1;
                pending.start(p[plain - 1]);
                p += plain;
                continue;
            }
        } else if (*p == pending.byte) {
            const size_t room = RunWrap - pending.count;
            const size_t same =
                run_length(p, std::min<size_t>(room, static_cast<size_t>(end - p)), pending.byte);
            p += same;
            pending.count = static_cast<uint8_t>(pending.count + same); // 0 when it wraps
            if (same == room) out = pending.wrap(out);
            continue;
        }
        out = pending.take(*p++, out);
    }
    input.advance(static_cast<size_t>(p - input.cursor()));
    return out;
}

// The next value of the stream: a byte, or what the source returned instead.
uint16_t decode_next(SourceReader& input, RleExpanderState& state) {
    for (;;) {
        const uint16_t value = input.next();
        if (value == SourceVolumeEnd) {
            state.volume_end = 1;
            return value;
        }
        if (value >= SourceEnd) {
            state.end_value = value;
            return value;
        }
        const auto byte = static_cast<uint8_t>(value);
        switch (state.decoder) {
        case DecoderNormal:
            if (byte != Escape) return byte;
            state.decoder = DecoderEscape;
            break;
        case DecoderEscape:
            state.decoder = DecoderNormal;
            if (byte == EndMarker) {
                state.end_value = SourceEnd;
                return SourceEnd;
            }
            if (byte < ShortestCodedRun) {
                state.repeat_byte = Escape;
                state.repeat = static_cast<uint8_t>(byte - 1);
                return Escape;
            }
            state.repeat = byte;
            state.decoder = DecoderRunByte;
            break;
        default: // DecoderRunByte
            state.decoder = DecoderNormal;
            state.repeat_byte = byte;
            state.repeat = static_cast<uint8_t>(state.repeat - 1);
            return byte;
        }
    }
}

enum class Outcome : uint8_t { Full, VolumeEnd, Ended, Failed };

Outcome expand_buffer(SourceReader& input, uint8_t*& out, uint8_t* const end) {
    auto& state = expander();
    for (;;) {
        uint16_t value;
        if (state.volume_end != 0) {
            state.volume_end = 0;
            value = decode_next(input, state);
        } else if (state.end_value != 0) {
            value = state.end_value;
        } else if (state.repeat > 0) {
            const auto copies = std::min<size_t>(state.repeat, static_cast<size_t>(end - out));
            std::memset(out, state.repeat_byte, copies);
            out += copies;
            state.repeat = static_cast<uint8_t>(state.repeat - copies);
            if (out == end) return Outcome::Full;
            continue;
        } else {
            // Plain bytes up to the next escape are copied straight from the source's window.
            if (state.decoder == DecoderNormal && input.fill()) {
                const size_t span = std::min(input.available(), static_cast<size_t>(end - out));
                const void* escape = std::memchr(input.cursor(), Escape, span);
                const size_t plain =
                    escape == nullptr
                        ? span
                        : static_cast<size_t>(static_cast<const uint8_t*>(escape) - input.cursor());
                if (plain > 0) {
                    std::memcpy(out, input.cursor(), plain);
                    input.advance(plain);
                    out += plain;
                    if (out == end) return Outcome::Full;
                    continue;
                }
            }
            value = decode_next(input, state);
        }
        if (value < SourceEnd) {
            *out++ = static_cast<uint8_t>(value);
            if (out == end) return Outcome::Full;
            continue;
        }
        if (value == SourceEnd) return Outcome::Ended;
        if (value == SourceVolumeEnd) return Outcome::VolumeEnd;
        return Outcome::Failed;
    }
}

} // namespace

int16_t kt_Compress3(ByteSource source, uint8_t* buffer, uint16_t capacity, uint16_t& count,
                     uint8_t& ended) {
    auto& state = compressor();
    count = 0;
    ended = 0;
    if (source.next == nullptr || buffer == nullptr || capacity < Compress3MinimumCapacity) {
        kt_Compress3Reset();
        return -1;
    }
    SourceReader input{source};
    uint8_t* out = buffer;
    const uint8_t* const limit = buffer + capacity - BlockReserve;
    Pending pending{state.pending, state.run, state.count};
    uint16_t value = 0;

    if (state.fresh != 0) {
        state.fresh = 0;
        value = input.next();
        if (value == SourceFailed) {
            state.fresh = 1;
            return -1;
        }
        if (value < SourceEnd) pending.start(static_cast<uint8_t>(value));
    }
    if (value < SourceEnd) {
        for (;;) {
            if (out > limit) break; // nearly full: the pending byte waits for the next call
            if (input.fill()) {
                out = compress_window(input, pending, out, limit);
                continue;
            }
            value = input.next();
            if (value >= SourceEnd) {
                if (value == SourceFailed) {
                    state.fresh = 1;
                    return -1;
                }
                out = pending.flush(out);
                break;
            }
            out = pending.take(static_cast<uint8_t>(value), out);
        }
    }
    if (value >= SourceEnd) {
        *out++ = Escape;
        *out++ = EndMarker;
        state.fresh = 1;
    }
    state.pending = pending.byte;
    state.run = pending.run;
    state.count = pending.count;
    count = static_cast<uint16_t>(out - buffer);
    ended = state.fresh;
    return 0;
}

void kt_Compress3Reset() {
    compressor().fresh = 1;
}

int16_t kt_Expand3(ByteSource source, uint8_t* buffer, uint16_t capacity, uint16_t& count,
                   uint8_t& ended) {
    auto& state = expander();
    count = 0;
    ended = 0;
    if (source.next == nullptr || buffer == nullptr || capacity == 0) {
        kt_Expand3Reset();
        return -1;
    }
    if (state.fresh != 0) {
        state = RleExpanderState{};
        state.fresh = 0;
    }
    SourceReader input{source};
    uint8_t* out = buffer;
    const Outcome outcome = expand_buffer(input, out, buffer + capacity);
    if (outcome == Outcome::Failed) {
        kt_Expand3Reset();
        return -1;
    }
    if (outcome == Outcome::Ended) state.fresh = 1;
    count = static_cast<uint16_t>(out - buffer);
    ended = state.fresh;
    return 0;
}

void kt_Expand3Reset() {
    expander() = RleExpanderState{};
}

bool kt_SaveCompress3(uint16_t handle) {
    const auto& state = compressor();
    const uint8_t record[SavedBytes] = {state.fresh, state.run, state.count, state.pending};
    const dos::Result wrote = dos::write(handle, record, SavedBytes);
    return wrote.ok() && wrote.value == SavedBytes;
}

bool kt_LoadCompress3(uint16_t handle) {
    uint8_t record[SavedBytes];
    const dos::Result read = dos::read(handle, record, SavedBytes);
    if (!read.ok() || read.value != SavedBytes) return false;
    auto& state = compressor();
    state.fresh = record[0];
    state.run = record[1];
    state.count = record[2];
    state.pending = record[3];
    return true;
}
