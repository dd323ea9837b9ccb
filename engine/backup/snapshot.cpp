// Saving the backup data path's state at every volume begin, and putting it back when the
// volume has to be written again on another disk.
#include "engine/backup/snapshot.h"

#include <array>

#include "engine/backup/backup_stream.h"
#include "engine/codec/lzw.h"
#include "engine/codec/rle.h"
#include "engine/core/engine_state.h"
#include "engine/core/errors.h"
#include "engine/core/kt_api.h"
#include "engine/core/work_memory.h"
#include "engine/media/volume_writer.h"
#include "platform/bytes.h"
#include "platform/dos/dos.h"

namespace {

StreamState& stream() {
    return g_engine.stream;
}

// The stream's step words, in the order the file holds them.
std::array<uint16_t*, snapshot::StepWordCount> step_words() {
    // Saving and restoring both walk this one list, so its order is the file layout: block_length,
    // the fifth entry, lies 8 bytes after StepWords. The casts need each step field to be exactly
    // 16 bits wide.
    StreamState& s = stream();
    return {reinterpret_cast<uint16_t*>(&s.begin_state),
            reinterpret_cast<uint16_t*>(&s.block_state),
            reinterpret_cast<uint16_t*>(&s.end_state),
            reinterpret_cast<uint16_t*>(&s.emit_state),
            &s.block_length,
            &s.emit_space,
            &s.emit_remaining,
            &s.emit_offset};
}

void encode_state(uint8_t* out) {
    const StreamState& s = stream();
    store_le32(out + snapshot::FileBytesRead, g_engine.file_bytes_read);
    store_le32(out + snapshot::TotalBytesRead, g_engine.total_bytes_read);
    store_le32(out + snapshot::TotalBytesWritten, g_engine.total_bytes_written);
    store_le16(out + snapshot::FileCrc, g_engine.file.crc);
    out[snapshot::EndOfInput] = g_engine.file.end_of_input;
    store_le16(out + snapshot::CipherState, g_engine.cipher_state);
    // Serves on restore to tell whether a file was open; the number itself is not used again,
    // because reopening yields a new handle.
    store_le16(out + snapshot::SourceHandle, static_cast<uint16_t>(g_engine.source_handle));
    uint32_t at = snapshot::StepWords;
    for (const uint16_t* word : step_words()) {
        store_le16(out + at, *word);
        at += 2;
    }
    store_le16(out + snapshot::AheadPos, s.ahead_pos);
    store_le16(out + snapshot::AheadCount, s.ahead_count);
}

// Puts the state record back; result true when a source file was open at the snapshot.
bool decode_state(const uint8_t* in) {
    StreamState& s = stream();
    g_engine.file_bytes_read = load_le32(in + snapshot::FileBytesRead);
    g_engine.total_bytes_read = load_le32(in + snapshot::TotalBytesRead);
    g_engine.total_bytes_written = load_le32(in + snapshot::TotalBytesWritten);
    g_engine.file.crc = load_le16(in + snapshot::FileCrc);
    g_engine.file.end_of_input = in[snapshot::EndOfInput];
    g_engine.cipher_state = load_le16(in + snapshot::CipherState);
    uint32_t at = snapshot::StepWords;
    // The pointers lead straight into the live stream state, so each load puts a step back where
    // the stream's calls will continue from.
    for (uint16_t* word : step_words()) {
        *word = load_le16(in + at);
        at += 2;
    }
    s.ahead_pos = load_le16(in + snapshot::AheadPos);
    s.ahead_count = load_le16(in + snapshot::AheadCount);
    // The cast back to a signed value lets the stored word compare equal to HandleNone when no
    // file was open.
    return static_cast<int16_t>(load_le16(in + snapshot::SourceHandle)) != HandleNone;
}

// DOS reports success with a smaller count when the disk fills up, so the count has to be compared
// too.
bool write_exactly(uint16_t handle, const uint8_t* data, uint16_t count) {
    const dos::Result wrote = dos::write(handle, data, count);
    return wrote.ok() && wrote.value == count;
}

// A read that meets the end of the file succeeds with fewer bytes; here that counts as failure, so
// a cut-off snapshot is not accepted.
bool read_exactly(uint16_t handle, uint8_t* data, uint16_t count) {
    const dos::Result read = dos::read(handle, data, count);
    return read.ok() && read.value == count;
}

// Saving and restoring share one handle, whose position is wherever the last transfer left it, so
// both begin here.
bool rewind(uint16_t handle) {
    const dos::Result at = dos::seek(handle, 0, dos::SeekOrigin::Start);
    return at.ok() && at.value == 0;
}

// Puts back the coder of the restored file's method and drops the other, so that neither a
// stream open at the failure nor its dictionary outlives the restore.
bool load_compressor(uint16_t handle) {
    // Chooses by the method in the record, which must already have been read back, and expects the
    // file to stand just behind the output buffer, where the coder's part was written. A stored
    // file has no such part.
    switch (g_engine.file.record[record::Method]) {
    case KtMethodLzw:
        kt_Compress3Reset();
        return kt_LoadCompress1(handle);
    case KtMethodRunLength:
        kt_Compress1Reset();
        return kt_LoadCompress3(handle);
    default:
        kt_ResetCompressors();
        return true;
    }
}

// Opens the restored record's file again at the position it was read to.
int16_t reopen_source() {
    const char* name = reinterpret_cast<const char*>(g_engine.file.record + record::Name);
    const dos::Result opened = dos::open(name, dos::OpenRead | dos::ShareDenyNone);
    if (!opened.ok()) return kt_FailDosOpen(opened.error);
    // Recorded before the seek, so that when the seek fails the open file still belongs to the
    // engine and kt_CloseSource can close it.
    g_engine.source_handle = static_cast<int16_t>(opened.value);
    // The position counts bytes read from DOS, not bytes the coder has used. If 5,000 were read
    // and 200 of them still wait in input_buf, reading goes on at 5,000 and the 200 come from the
    // restored buffer.
    const dos::Result at =
        dos::seek(static_cast<uint16_t>(opened.value),
                  static_cast<int32_t>(g_engine.file_bytes_read), dos::SeekOrigin::Start);
    if (!at.ok() || at.value != g_engine.file_bytes_read) return KtFailed;
    return KtDone;
}

} // namespace

// Writes the state, the file record, both stream buffers and then the coder's part to the
// temporary file, over the previous snapshot. KT_BRESTST reads them in the same order, so a change
// to one needs the same change in the other.
int16_t kt_SaveSnapshot() {
    BufferLock input{g_engine.input_buf, Contents::Modified};
    BufferLock output{g_engine.output_buf, Contents::Modified};
    if (!input || !output) return kt_Fail(KtError::VmLock);
    if (g_engine.temp_handle == HandleNone) return KtFailed;
    const auto handle = static_cast<uint16_t>(g_engine.temp_handle);

    uint8_t state[snapshot::StateBytes];
    encode_state(state);
    // The chain stops at the first failure, so no part is written at a shifted position behind a
    // short one.
    if (!rewind(handle) || !write_exactly(handle, state, snapshot::StateBytes) ||
        !write_exactly(handle, g_engine.file.record, record::AreaBytes) ||
        !write_exactly(handle, input.data(), InputBufferBytes) ||
        !write_exactly(handle, output.data(), OutputBufferBytes))
        return KtFailed;
    bool saved = true;
    // The coder's part comes last and depends on the method; for a stored file nothing follows the
    // buffers.
    switch (g_engine.file.record[record::Method]) {
    case KtMethodLzw:
        saved = kt_SaveCompress1(handle);
        break;
    case KtMethodRunLength:
        saved = kt_SaveCompress3(handle);
        break;
    default:
        break;
    }
    if (!saved) return KtFailed;
    // Noted once every part is written, and kept in memory instead of the file. If a save at
    // volume 3 is restored after wanted_volume has moved on to 4, this brings it back to 3.
    stream().snapshot_volume = g_engine.wanted_volume;
    return KtDone;
}

// Puts the engine back to the last saved volume begin, so that the same bytes can be produced
// again for another disk.
int16_t KT_BRESTST() {
    BufferLock input{g_engine.input_buf, Contents::Modified};
    BufferLock output{g_engine.output_buf, Contents::Modified};
    if (!input || !output) return kt_Fail(KtError::VmLock);
    if (g_engine.temp_handle == HandleNone) return KtFailed;
    const auto handle = static_cast<uint16_t>(g_engine.temp_handle);

    uint8_t state[snapshot::StateBytes];
    if (!rewind(handle) || !read_exactly(handle, state, snapshot::StateBytes)) return KtFailed;
    // The counters and steps change from here on; a failure before this line leaves them as they
    // were.
    const bool source_was_open = decode_state(state);
    kt_ResetVolumeWriter();
    // The volume being restarted keeps its number, also when it failed after filling up.
    if (stream().snapshot_volume != 0) g_engine.wanted_volume = stream().snapshot_volume;

    // The record must be back before the coder is loaded and the source reopened, since they take
    // the method and the file name from it.
    if (!read_exactly(handle, g_engine.file.record, record::AreaBytes) ||
        !read_exactly(handle, input.data(), InputBufferBytes) ||
        !read_exactly(handle, output.data(), OutputBufferBytes))
        return KtFailed;
    if (!load_compressor(handle)) return kt_Fail(KtError::SnapshotRestore);

    // The file open now may be a later one than the snapshot's. It is closed before reopen_source
    // overwrites source_handle, or its DOS handle would be lost.
    kt_CloseSource();
    if (source_was_open) return reopen_source();
    return KtDone;
}
