// Method 3: arbitrary streams into the expander, and arbitrary data through a round trip.
#include "engine/codec/rle.h"
#include "tests/fuzz/fuzz_coder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // DF n b: three bytes for up to 255.
    static const fuzzing::Codec codec{
        kt_Compress3, kt_Expand3, kt_Compress3Reset, kt_Expand3Reset, Compress3MinimumCapacity,
        256};
    return fuzzing::fuzz_one(codec, data, size);
}
