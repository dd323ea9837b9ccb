// Feeds arbitrary bytes to the method 1 expander, in output buffers and volume pieces chosen by
// the first two bytes, and checks that every call stays in its buffer and the run ends. Then
// compresses the same bytes and checks that they expand back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/backup/lzw.h"
#include "platform/machine.h"
#include "tests/support/memory_source.h"

namespace {

using Coder = int16_t (*)(ByteSource, uint8_t*, uint16_t, uint16_t&, uint8_t&);

// Runs a coder to its end or failure; aborts when a call breaks its contract.
bool run(Coder coder, uint16_t capacity, size_t max_calls, std::vector<uint8_t>* output) {
    std::vector<uint8_t> buffer(capacity);
    for (size_t call = 0; call < max_calls; ++call) {
        uint16_t count = 0;
        uint8_t ended = 0;
        if (coder(qvtest::memory_byte_source(), buffer.data(), capacity, count, ended) != 0) return false;
        if (count > capacity || ended > 1) std::abort();
        if (output != nullptr) output->insert(output->end(), buffer.begin(), buffer.begin() + count);
        if (ended != 0) return true;
    }
    std::abort();  // no progress
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static pc::Machine* machine = [] {
        auto* m = new pc::Machine;
        pc::set_current(m);
        return m;
    }();
    (void)machine;
    if (size < 2) return 0;
    const uint16_t capacity = static_cast<uint16_t>(1 + (data[0] % 64 == 0 ? 8191 : data[0] % 64));
    const size_t window = data[1] & 1 ? 4096 : 0;
    const size_t volume_end = data[1] >> 1;
    data += 2;
    size -= 2;

    kt_Expand1Reset();
    qvtest::g_memory_source.reset(data, size, window);
    if (volume_end < size) qvtest::g_memory_source.volume_ends = {volume_end};
    // Each call either writes, or takes input, or passes on one volume end.
    run(kt_Expand1, capacity, size * 8 + 64, nullptr);
    kt_Expand1Reset();

    std::vector<uint8_t> packed, unpacked;
    kt_Compress1Reset();
    qvtest::g_memory_source.reset(data, size, window);
    if (!run(kt_Compress1, static_cast<uint16_t>(capacity + 5), size * 4 + 64, &packed)) std::abort();
    qvtest::g_memory_source.reset(packed, window);
    if (!run(kt_Expand1, capacity, packed.size() * 8 + size + 64, &unpacked)) std::abort();
    if (unpacked != std::vector<uint8_t>(data, data + size)) std::abort();
    return 0;
}
