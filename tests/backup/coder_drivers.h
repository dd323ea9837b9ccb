#pragma once
// Drives the compressors and expanders over g_memory_source call by call, as the backup and
// restore streams do, and builds the test inputs they are run on.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/codec/expand.h"
#include "tests/support/memory_source.h"

namespace coders {

using Coder = int16_t (*)(ByteSource, uint8_t*, uint16_t, uint16_t&, uint8_t&);
using Bytes = std::vector<uint8_t>;

struct Run {
    std::vector<Bytes> pieces; // one per successful call
    int16_t result = 0;        // -1 when a call failed
    bool ended = false;
};

// Calls the coder with the given capacity until it reports the end or fails. Stops (and
// fails the test) after max_calls, so that a coder that stops progressing cannot hang.
inline Run run_coder(Coder coder, uint16_t capacity, size_t max_calls) {
    Run run;
    Bytes buffer(capacity);
    for (size_t call = 0; call < max_calls; ++call) {
        uint16_t count = 0xEEEE;
        uint8_t ended = 0xEE;
        run.result = coder(qvtest::memory_byte_source(), buffer.data(), capacity, count, ended);
        if (run.result != 0) return run;
        EXPECT_LE(count, capacity);
        EXPECT_TRUE(ended == 0 || ended == 1);
        run.pieces.emplace_back(buffer.begin(), buffer.begin() + count);
        if (ended != 0) {
            run.ended = true;
            return run;
        }
    }
    ADD_FAILURE() << "no end after " << max_calls << " calls";
    return run;
}

inline Bytes joined(const std::vector<Bytes>& pieces) {
    Bytes all;
    for (const auto& piece : pieces)
        all.insert(all.end(), piece.begin(), piece.end());
    return all;
}

// Compresses input completely; the pieces are the blocks.
inline Run compress(Coder coder, const Bytes& input, uint16_t capacity, size_t window) {
    qvtest::g_memory_source.reset(input, window);
    return run_coder(coder, capacity, input.size() * 4 + 64);
}

// Expands a stream, with the source's data ending at the given volume boundaries.
inline Run expand(Coder coder, const Bytes& stream, uint16_t capacity, size_t window,
                  std::vector<size_t> volume_ends = {}) {
    qvtest::g_memory_source.reset(stream, window);
    qvtest::g_memory_source.volume_ends = std::move(volume_ends);
    return run_coder(coder, capacity, stream.size() * 64 + 1000000 / capacity + 64);
}

inline Bytes text_bytes(size_t size) {
    static const std::string words =
        "The quick brown fox jumps over the lazy dog; int main(void) { return 0; }\n"
        "#include <stdio.h> /* backup of drive C: to A: */ aaaaaaaaaaaabbbbbbbbbbbb\n";
    Bytes bytes;
    uint32_t seed = 7;
    while (bytes.size() < size) {
        seed = seed * 1103515245 + 12345;
        const size_t start = (seed >> 8) % words.size();
        const size_t length = 1 + (seed >> 20) % 24;
        for (size_t i = 0; i < length && bytes.size() < size; ++i)
            bytes.push_back(static_cast<uint8_t>(words[(start + i) % words.size()]));
    }
    return bytes;
}

inline Bytes random_bytes(size_t size, uint32_t seed = 12345) {
    Bytes bytes(size);
    for (auto& byte : bytes) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        byte = static_cast<uint8_t>(seed >> 11);
    }
    return bytes;
}

inline Bytes repeated(uint8_t value, size_t size) {
    return Bytes(size, value);
}

// Runs of varied lengths (1 to 600) of a few values, DFh among them.
inline Bytes runs_bytes(size_t size) {
    static const uint8_t values[] = {0xDF, 0x61, 0x00, 0xDF, 0xFF, 0x62};
    Bytes bytes;
    uint32_t seed = 99;
    size_t which = 0;
    while (bytes.size() < size) {
        seed = seed * 1664525 + 1013904223;
        const size_t length = 1 + (seed >> 8) % 600;
        const uint8_t value = values[which++ % std::size(values)];
        for (size_t i = 0; i < length && bytes.size() < size; ++i)
            bytes.push_back(value);
    }
    return bytes;
}

} // namespace coders
