/*
 * Copies stored data straight from a byte source into the caller's buffer, and runs one piece of a
 * restored file through the expander its method selects. Each call fills at most one buffer, so a
 * caller repeats it until the stream is reported ended. After a successful piece, the end flag and
 * the running CRC in the engine state are brought up to date.
 */
#include "engine/codec/expand.h"

#include <algorithm>
#include <cstring>

#include "engine/backup/source_reader.h"
#include "engine/codec/cipher_crc.h"
#include "engine/codec/lzw.h"
#include "engine/codec/rle.h"
#include "engine/core/engine_state.h"

namespace {

constexpr size_t RecordCrcFlag = 7; // file record byte: nonzero when the file carries a CRC
// The result is a byte count or -1, so a piece must fit a signed 16-bit count.
constexpr uint16_t LargestPiece = 0x7FFF;

} // namespace

int16_t kt_ExpandStored(ByteSource source, uint8_t* buffer, uint16_t capacity, uint16_t& count,
                        uint8_t& ended) {
    auto& fresh = g_engine.expand.stored_fresh;
    count = 0;
    ended = 0;
    if (source.next == nullptr || buffer == nullptr || capacity == 0) {
        fresh = 1;
        return -1;
    }
    fresh = 0;
    SourceReader input{source};
    uint8_t* out = buffer;
    uint8_t* const end = buffer + capacity;
    // A full buffer stops the loop before the source is asked again, so data that exactly fill it
    // still report ended 0; the next call then returns count 0 with ended 1.
    while (out < end) {
        if (input.fill()) {
            const size_t span = std::min(input.available(), static_cast<size_t>(end - out));
            std::memcpy(out, input.cursor(), span);
            input.advance(span);
            out += span;
            continue;
        }
        const uint16_t value = input.next();
        if (value < SourceEnd) {
            *out++ = static_cast<uint8_t>(value);
            continue;
        }
        // The stream stays open here: fresh remains 0 and ended 0.
        if (value == SourceVolumeEnd) break;
        fresh = 1;
        // count is still 0 here, even if bytes were already copied.
        if (value == SourceFailed) return -1;
        ended = 1;
        break;
    }
    count = static_cast<uint16_t>(out - buffer);
    return 0;
}

void kt_ExpandStoredReset() {
    g_engine.expand.stored_fresh = 1;
}

int16_t kt_ExpandBlock(uint8_t method, uint8_t* buffer, uint16_t capacity, ByteSource source) {
    uint16_t count = 0;
    uint8_t ended = 0;
    int16_t result;
    // Checked before any source byte is consumed; a count of 32,768 would turn negative in the
    // result.
    if (capacity > LargestPiece) return -1;
    switch (method) {
    case KtMethodStored:
        result = kt_ExpandStored(source, buffer, capacity, count, ended);
        break;
    case KtMethodLzw:
        result = kt_Expand1(source, buffer, capacity, count, ended);
        break;
    case KtMethodRunLength:
        result = kt_Expand3(source, buffer, capacity, count, ended);
        break;
    default:
        return -1;
    }
    if (result < 0) return -1;
    g_engine.file.end_of_input = ended;
    if (g_engine.file.record[RecordCrcFlag] != 0)
        g_engine.file.crc = kt_Crc16Update(g_engine.file.crc, buffer, count);
    return static_cast<int16_t>(count);
}
