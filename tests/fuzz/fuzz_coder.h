#pragma once
// The body of the expander fuzz targets: feeds arbitrary bytes to an expander, in output
// buffers and volume pieces chosen by the first two bytes, and aborts when a call leaves its
// buffer or the run stops progressing. Then compresses the same bytes with the matching
// compressor and aborts unless they expand back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/codec/expand.h"
#include "platform/machine.h"
#include "tests/support/memory_source.h"

namespace fuzzing {

using Coder = int16_t (*)(ByteSource, uint8_t*, uint16_t, uint16_t&, uint8_t&);

struct Codec {
    Coder compress;
    Coder expand;
    void (*compress_reset)();
    void (*expand_reset)();
    uint16_t compress_minimum; // the compressor's smallest capacity
    size_t most_out_per_byte;  // the most one input byte of a stream can expand to
};

// Runs a coder to its end or failure; aborts when a call breaks its contract.
inline bool run(Coder coder, uint16_t capacity, size_t max_calls, std::vector<uint8_t>* output) {
    std::vector<uint8_t> buffer(capacity);
    for (size_t call = 0; call < max_calls; ++call) {
        uint16_t count = 0;
        uint8_t ended = 0;
        if (coder(qvtest::memory_byte_source(), buffer.data(), capacity, count, ended) != 0)
            return false;
        if (count > capacity || ended > 1) std::abort();
        if (output != nullptr)
            output->insert(output->end(), buffer.begin(), buffer.begin() + count);
        if (ended != 0) return true;
    }
    std::abort(); // no progress
}

inline int fuzz_one(const Codec& codec, const uint8_t* data, size_t size) {
    static pc::Machine* machine = [] {
        auto* m = new pc::Machine;
        pc::set_current(m);
        return m;
    }();
    (void)machine;
    if (size < 2) return 0;
    constexpr uint16_t LargeCapacity = 8192;
    constexpr uint8_t SmallCapacities = 64;
    const auto capacity = static_cast<uint16_t>(
        data[0] % SmallCapacities == 0 ? LargeCapacity : data[0] % SmallCapacities);
    const size_t window = data[1] & 1 ? 4096 : 0;
    const size_t volume_end = data[1] >> 1;
    data += 2;
    size -= 2;

    // Each call writes, takes input, or passes on one volume end.
    codec.expand_reset();
    qvtest::g_memory_source.reset(data, size, window);
    if (volume_end < size) qvtest::g_memory_source.volume_ends = {volume_end};
    run(codec.expand, capacity, size * codec.most_out_per_byte + 64, nullptr);
    codec.expand_reset();

    std::vector<uint8_t> packed, unpacked;
    codec.compress_reset();
    qvtest::g_memory_source.reset(data, size, window);
    if (!run(codec.compress, static_cast<uint16_t>(capacity + codec.compress_minimum),
             size * 4 + 64, &packed))
        std::abort();
    qvtest::g_memory_source.reset(packed, window);
    if (!run(codec.expand, capacity, packed.size() * codec.most_out_per_byte + size + 64,
             &unpacked))
        std::abort();
    if (unpacked != std::vector<uint8_t>(data, data + size)) std::abort();
    return 0;
}

} // namespace fuzzing
