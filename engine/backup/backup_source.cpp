// Reading the source file for the backup stream: the DOS reads, the read-ahead byte source the
// compressors pull from, the compression trial and the production of one data block.
#include <algorithm>

#include "engine/backup/backup_stream.h"
#include "engine/codec/cipher_crc.h"
#include "engine/codec/lzw.h"
#include "engine/codec/rle.h"
#include "engine/core/engine_state.h"
#include "engine/core/errors.h"
#include "platform/bytes.h"
#include "platform/dos/dos.h"

namespace {

constexpr unsigned WholePercent = 100;

// The stream buffers locked by the current call; the byte sources read through them.
uint8_t* locked_input = nullptr;
uint8_t* locked_output = nullptr;
// Set when kt_SourceByte failed, so that a compressor failure can be told from a read error.
bool source_failed = false;

StreamState& stream() {
    return g_engine.stream;
}

// One byte past the size a file had when it was opened tells that it grew; the byte is counted
// as read but never stored.
void probe_growth() {
    uint8_t beyond;
    const dos::Result probe = dos::read(static_cast<uint16_t>(g_engine.source_handle), &beyond, 1);
    if (probe.ok()) g_engine.file_bytes_read += static_cast<uint32_t>(probe.value);
}

// A file is stored as long as it was when it was opened: reads stop at the size its record
// gives, so that a file that grew reads more than that size and the front end can tell.
int16_t read_source(uint8_t* buffer, uint16_t length, uint32_t* total) {
    const uint32_t size = load_le32(g_engine.file.record + record::Size);
    if (g_engine.file_bytes_read >= size) {
        if (g_engine.file_bytes_read == size) probe_growth();
        return 0;
    }
    length = static_cast<uint16_t>(std::min<uint32_t>(length, size - g_engine.file_bytes_read));
    const dos::Result read =
        dos::read(static_cast<uint16_t>(g_engine.source_handle), buffer, length);
    if (!read.ok()) return kt_FailDos(KtError::DosFile, read.error);
    const auto count = static_cast<uint16_t>(read.value);
    g_engine.file_bytes_read += count;
    if (total != nullptr) *total += count;
    if (count != 0 && g_engine.file_bytes_read == size) probe_growth();
    return static_cast<int16_t>(count);
}

uint16_t peek_source(const uint8_t** bytes) {
    const StreamState& s = stream();
    if (s.ahead_pos >= s.ahead_count || locked_input == nullptr) return 0;
    *bytes = locked_input + s.ahead_pos;
    return static_cast<uint16_t>(s.ahead_count - s.ahead_pos);
}

void take_source(uint16_t count) {
    stream().ahead_pos = static_cast<uint16_t>(stream().ahead_pos + count);
}

uint16_t peek_trial(const uint8_t** bytes) {
    const StreamState& s = stream();
    if (s.trial_pos >= s.trial_count || locked_input == nullptr) return 0;
    *bytes = locked_input + s.trial_pos;
    return static_cast<uint16_t>(s.trial_count - s.trial_pos);
}

void take_trial(uint16_t count) {
    stream().trial_pos = static_cast<uint16_t>(stream().trial_pos + count);
}

using Compressor = int16_t (*)(ByteSource, uint8_t*, uint16_t, uint16_t&, uint8_t&);

Compressor compressor_of(uint8_t method) {
    if (method == KtMethodLzw) return kt_Compress1;
    if (method == KtMethodRunLength) return kt_Compress3;
    return nullptr;
}

// The method the trial puts to the test: the forced one, else method 1 where it is affordable.
uint8_t candidate_method() {
    if (g_engine.compression_type_set != FlagClear)
        return static_cast<uint8_t>(g_engine.forced_type);
    if (g_engine.compression_style == 2 || g_engine.fast_machine != FlagClear) return KtMethodLzw;
    return KtMethodRunLength;
}

} // namespace

void kt_StreamBuffers(uint8_t* input, uint8_t* output) {
    locked_input = input;
    locked_output = output;
}

int16_t kt_ReadSource(uint8_t* buffer, uint16_t length) {
    const int16_t count = read_source(buffer, length, &g_engine.total_bytes_read);
    if (count > 0 && g_engine.file.record[record::CrcFlag] != FlagClear)
        g_engine.file.crc = kt_Crc16Update(g_engine.file.crc, buffer, static_cast<size_t>(count));
    return count;
}

int16_t kt_ReadSourceRaw(uint8_t* buffer, uint16_t length) {
    return read_source(buffer, length, nullptr);
}

uint16_t kt_SourceByte() {
    StreamState& s = stream();
    if (s.ahead_pos == AheadEmpty) {
        const int16_t count = kt_ReadSource(locked_input, BlockBytes);
        if (count < 0) {
            source_failed = true;
            return SourceFailed;
        }
        s.ahead_count = static_cast<uint16_t>(count);
        s.ahead_pos = 0;
    }
    // A short read is the end of the file; the next call reads again and finds nothing more.
    if (s.ahead_pos < s.ahead_count) return locked_input[s.ahead_pos++];
    s.ahead_pos = AheadEmpty;
    return SourceEnd;
}

uint16_t kt_TrialByte() {
    StreamState& s = stream();
    if (s.trial_pos < s.trial_count) return locked_input[s.trial_pos++];
    return s.trial_end;
}

ByteSource kt_SourceBytes() {
    return ByteSource{kt_SourceByte, peek_source, take_source};
}
ByteSource kt_TrialBytes() {
    return ByteSource{kt_TrialByte, peek_trial, take_trial};
}

void kt_ResetCompressors() {
    kt_Compress1Reset();
    kt_Compress3Reset();
}

int16_t kt_TrialCompress() {
    StreamState& s = stream();
    const int16_t read = kt_ReadSourceRaw(locked_input, TrialBytes);
    if (read < 0) return KtFailed;
    s.trial_count = static_cast<uint16_t>(read);
    s.trial_pos = 0;
    s.trial_output = 0;
    // A file that shrank to nothing since its size was taken leaves nothing to judge.
    if (read == 0) return KtMethodStored;

    const uint8_t method = candidate_method();
    uint32_t compressed = static_cast<uint32_t>(read);
    if (const Compressor compress = compressor_of(method); compress != nullptr) {
        uint16_t count = 0;
        uint8_t ended = 0;
        // The trial must run a stream of its own from a fresh coder. Method 1's pauses where the
        // trial's bytes end, so that the file's stream can go on from there.
        kt_ResetCompressors();
        s.trial_end = method == KtMethodLzw ? SourcePaused : SourceEnd;
        if (compress(kt_TrialBytes(), locked_output, BlockBytes, count, ended) != 0 ||
            (ended == 0 && s.trial_end == SourceEnd)) {
            kt_ResetCompressors();
            g_engine.fast_machine = FlagClear;
            return kt_Fail(KtError::CompressionTrial);
        }
        compressed = count;
        s.trial_output = count;
    } else if (method != KtMethodStored) {
        return KtMethodStored;
    }
    // Signed, so that a minimum saving above 100 % means "always store" instead of wrapping.
    const auto ratio =
        static_cast<int32_t>(compressed * WholePercent / static_cast<uint32_t>(read));
    const int32_t limit = static_cast<int32_t>(WholePercent) - g_engine.min_saving;
    if (ratio > limit) {
        kt_ResetCompressors();
        return KtMethodStored;
    }
    return method;
}

int16_t kt_ReadBlock(uint8_t method, uint8_t* buffer, uint16_t capacity) {
    uint16_t length = 0;
    if (method == KtMethodStored) {
        const int16_t read = kt_ReadSource(buffer, capacity);
        if (read < 0) return KtFailed;
        length = static_cast<uint16_t>(read);
        if (length < capacity) g_engine.file.end_of_input = FlagSet;
    } else if (const Compressor compress = compressor_of(method); compress != nullptr) {
        uint8_t ended = 0;
        source_failed = false;
        const int16_t error_before = g_engine.error;
        if (compress(kt_SourceBytes(), buffer, capacity, length, ended) != 0) {
            // A read error has already been recorded (205), and so has a lock failure (1901);
            // what is left is a compressor without work memory for its dictionary.
            if (!source_failed && g_engine.error == error_before)
                return kt_Fail(KtError::CompressionTrial);
            return KtFailed;
        }
        if (ended != 0) g_engine.file.end_of_input = FlagSet;
    } else {
        return KtFailed;
    }
    if (g_engine.encrypt == EncryptOn) kt_Encipher(buffer, length);
    return static_cast<int16_t>(length);
}
