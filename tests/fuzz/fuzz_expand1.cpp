// Method 1: arbitrary streams into the expander, and arbitrary data through a round trip.
#include "engine/codec/lzw.h"
#include "tests/fuzz/fuzz_coder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A 9-bit code can stand for a string of up to 3,832 bytes.
    static const fuzzing::Codec codec{
        kt_Compress1, kt_Expand1, kt_Compress1Reset, kt_Expand1Reset, Compress1MinimumCapacity,
        4096};
    return fuzzing::fuzz_one(codec, data, size);
}
