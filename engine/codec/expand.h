#pragma once
// The byte source every compressor and expander reads through, the stored (method 0)
// expander, and the restore side's dispatch over the three expanders.
#include <cstdint>

// What a byte source returns besides a byte (0-255).
constexpr uint16_t SourceEnd = 256;       // the data have ended
constexpr uint16_t SourceVolumeEnd = 257; // this volume's data have ended; call again later
constexpr uint16_t SourcePaused =
    258; // nothing more for now, but the data go on (method 1's compressor)
constexpr uint16_t SourceFailed = 0xFFFF; // the source has set the error number

// A byte source: next() gives the next byte or one of the values above. A source that holds
// its next bytes in memory may also offer them in bulk: peek() points at the bytes available
// now and says how many (0 when only next() can go on), and take(n) consumes the first n of
// them with exactly the effect of n calls of next(). The coders produce the same bytes either way.
struct ByteSource {
    uint16_t (*next)() = nullptr;
    uint16_t (*peek)(const uint8_t** bytes) = nullptr;
    void (*take)(uint16_t count) = nullptr;

    constexpr ByteSource() = default;
    constexpr ByteSource(uint16_t (*next_byte)()) : next(next_byte) {} // NOLINT: a plain source
    constexpr ByteSource(uint16_t (*next_byte)(), uint16_t (*peek_bytes)(const uint8_t**),
                         void (*take_bytes)(uint16_t))
        : next(next_byte), peek(peek_bytes), take(take_bytes) {}
};

// Copies source bytes to buffer until the source ends (ended 1), the volume's data end or the
// buffer is full (ended 0). count receives the bytes stored. 0, or -1 on a source failure or
// a missing source or buffer; the stream is then dropped.
int16_t kt_ExpandStored(ByteSource source, uint8_t* buffer, uint16_t capacity, uint16_t& count,
                        uint8_t& ended);
void kt_ExpandStoredReset();

// Expands the next piece of the current restored file with the expander of its method, reading
// from source (the restore side passes kt_VolumeByte). Sets end_of_input when the file's
// stream has ended and continues the file's crc over the bytes produced when the file record's CRC
// flag is set. Result: bytes produced, or -1 (an unknown method, or the expander failed).
int16_t kt_ExpandBlock(uint8_t method, uint8_t* buffer, uint16_t capacity, ByteSource source);
