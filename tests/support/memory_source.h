#pragma once
// A byte source over bytes in memory for the coders' tests, fuzz targets and benchmarks. It
// can end a volume's data (257) at chosen positions, fail at a position, offer its bytes in
// windows of a chosen size or only one at a time, and it counts reads past its end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/codec/expand.h"

namespace qvtest {

struct MemorySource {
    static constexpr size_t Never = static_cast<size_t>(-1);

    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t position = 0;
    std::vector<size_t> volume_ends; // ascending; 257 is reported once before each position
    size_t next_volume_end = 0;      // index into volume_ends
    size_t fail_at = Never;          // FFFFh instead of the byte at this position
    size_t window = 0;               // largest window offered; 0: byte by byte only
    size_t reads_past_end = 0;       // next() calls after the end was reported
    uint16_t end_value = SourceEnd;  // what the source reports after its last byte

    void reset(const uint8_t* bytes, size_t count, size_t window_bytes = 0) {
        *this = MemorySource{};
        data = bytes;
        size = count;
        window = window_bytes;
    }
    void reset(const std::vector<uint8_t>& bytes, size_t window_bytes = 0) {
        reset(bytes.data(), bytes.size(), window_bytes);
    }

    // Bytes that may be handed out before the next event (volume end, failure, end).
    size_t plain_ahead() const {
        size_t stop = size;
        if (next_volume_end < volume_ends.size())
            stop = std::min(stop, volume_ends[next_volume_end]);
        stop = std::min(stop, fail_at);
        return stop > position ? stop - position : 0;
    }

    uint16_t next() {
        if (next_volume_end < volume_ends.size() && volume_ends[next_volume_end] <= position) {
            ++next_volume_end;
            return SourceVolumeEnd;
        }
        if (position == fail_at) return SourceFailed;
        if (position >= size) {
            ++reads_past_end;
            return end_value;
        }
        return data[position++];
    }
};

inline MemorySource g_memory_source;

inline uint16_t memory_next() {
    return g_memory_source.next();
}
inline uint16_t memory_peek(const uint8_t** bytes) {
    const size_t count =
        std::min({g_memory_source.plain_ahead(), g_memory_source.window, size_t{0xFFFF}});
    *bytes = g_memory_source.data + g_memory_source.position;
    return static_cast<uint16_t>(count);
}
inline void memory_take(uint16_t count) {
    g_memory_source.position += count;
}

// The source over g_memory_source: with windows when its window size is set.
inline ByteSource memory_byte_source() {
    if (g_memory_source.window == 0) return ByteSource{memory_next};
    return ByteSource{memory_next, memory_peek, memory_take};
}

} // namespace qvtest
