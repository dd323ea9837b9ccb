#pragma once
// The engine state snapshot: everything the backup data path needs to write a volume again
// from its first byte, saved to the temporary file at every volume begin. KT_BRESTST is
// declared in kt_api.h.
#include <cstdint>

// Layout of the temporary file, little-endian, from offset 0.
namespace snapshot {
constexpr uint32_t FileBytesRead = 0;     // 32 bits
constexpr uint32_t TotalBytesRead = 4;    // 32 bits
constexpr uint32_t TotalBytesWritten = 8; // 32 bits
constexpr uint32_t FileCrc = 12;          // 16 bits
constexpr uint32_t EndOfInput = 14;       // 8 bits
constexpr uint32_t CipherState = 15;      // 16 bits
constexpr uint32_t SourceHandle = 17;     // 16 bits; only whether it was -1 matters
constexpr uint32_t StepWords = 19;        // 8 x 16 bits, in StreamState order
constexpr uint32_t StepWordCount = 8;
constexpr uint32_t AheadPos = 35;   // 16 bits
constexpr uint32_t AheadCount = 37; // 16 bits
constexpr uint32_t StateBytes = 39;
constexpr uint32_t FileRecord = 39;     // the 150-byte record area
constexpr uint32_t InputBuffer = 189;   // 8,192 bytes
constexpr uint32_t OutputBuffer = 8381; // 8,192 bytes
constexpr uint32_t Compressor = 16573;  // the coder of the saved record's method
} // namespace snapshot
static_assert(snapshot::StepWords + 2 * snapshot::StepWordCount == snapshot::AheadPos);
static_assert(snapshot::InputBuffer == snapshot::FileRecord + 150);
static_assert(snapshot::Compressor == snapshot::OutputBuffer + 8192);

// Saves the snapshot to the temporary file (called by KT_BVOLBEG before a volume begins, which
// fails with 1802 when this does). Result 0, or -1: 1901 when the stream buffers cannot be
// locked; a failed seek or write, or a short write, sets no error number of its own. Leaves
// the state as it was and remembers wanted_volume as the volume the snapshot begins.
int16_t kt_SaveSnapshot();
