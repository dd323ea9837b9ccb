// The backup file stream's callables: file begin (record), data blocks, file end (trailer),
// the end of the set, and the emission that cuts every piece at track ends.
//
// Where a piece may go is decided before its first byte is handed over, so that the restore
// side's rules always find it (docs/format.md, "Backup stream"): a record lies whole in one
// volume with its index entry there; a stored file's trailer is never the last thing of a
// volume that the set continues beyond; a compressed file's end code is followed by its
// trailer in the same volume. When a piece would break a rule the volume is ended early: its
// partly filled track is written and the rest of it stays unused.
#include <algorithm>
#include <cstring>

#include "engine/backup/backup_stream.h"
#include "engine/codec/cipher_crc.h"
#include "engine/core/engine_state.h"
#include "engine/core/errors.h"
#include "engine/core/kt_api.h"
#include "engine/core/work_memory.h"
#include "engine/media/volume_writer.h"
#include "platform/bytes.h"
#include "platform/dos/dos.h"

namespace {

constexpr uint8_t OpenSourceMode = dos::OpenRead | dos::ShareDenyNone;
constexpr uint16_t UnusedGapBytes = 150;

StreamState& stream() {
    return g_engine.stream;
}
uint8_t* file_record() {
    return g_engine.file.record;
}
uint16_t record_length() {
    return load_le16(file_record() + record::Length);
}
uint8_t file_method() {
    return file_record()[record::Method];
}
bool is_log_file() {
    return file_record()[record::LogFlag] != 0;
}

// Locks the stream buffers for one call and lends them to the byte sources.
class StreamBuffersLock {
  public:
    StreamBuffersLock()
        : input_(g_engine.input_buf, Contents::Modified),
          output_(g_engine.output_buf, Contents::Modified) {
        if (*this) kt_StreamBuffers(input_.data(), output_.data());
    }
    ~StreamBuffersLock() { kt_StreamBuffers(nullptr, nullptr); }
    StreamBuffersLock(const StreamBuffersLock&) = delete;
    StreamBuffersLock& operator=(const StreamBuffersLock&) = delete;

    explicit operator bool() const {
        return static_cast<bool>(input_) && static_cast<bool>(output_);
    }
    uint8_t* input() const { return input_.data(); }
    uint8_t* output() const { return output_.data(); }

  private:
    BufferLock input_;
    BufferLock output_;
};

bool initialised() {
    return g_engine.initialised != FlagClear;
}

// Maps a writer result of a call that handed over the whole run.
int16_t whole_run_result(int16_t written) {
    switch (written) {
    case WriterTrackWritten:
        return KtTrackWritten;
    case WriterTrackFormatted:
        return KtTrackFormatted;
    case WriterVolumeFull:
        return KtVolumeFull;
    default:
        return KtStepDone;
    }
}

int16_t emit_whole(const uint8_t* data, uint16_t length, int16_t mode) {
    const int16_t written = kt_WriteVolumeData(data, length, mode);
    if (written < 0) {
        stream().emit_state = EmitRedoWhole;
        return KtFailed;
    }
    const int16_t result = whole_run_result(written);
    stream().emit_state = result == KtStepDone ? EmitIdle : EmitWholeSent;
    return result;
}

// Hands over the remaining pieces, one track's room at a time, until a track is written.
int16_t emit_pieces(const uint8_t* data, int16_t mode) {
    StreamState& s = stream();
    while (s.emit_remaining > 0) {
        if (s.emit_space == 0 || g_engine.volume_full != FlagClear) {
            // The volume is full: the rest goes to the next one.
            s.emit_state = EmitNextPiece;
            return KtVolumeFull;
        }
        const uint16_t piece = s.emit_space < s.emit_remaining ? s.emit_space : s.emit_remaining;
        const int16_t written = kt_WriteVolumeData(data + s.emit_offset, piece, mode);
        if (written < 0) {
            s.emit_state = EmitRedoPiece;
            return KtFailed;
        }
        s.emit_offset = static_cast<uint16_t>(s.emit_offset + piece);
        s.emit_remaining = static_cast<uint16_t>(s.emit_remaining - piece);
        if (written == WriterTrackWritten || written == WriterTrackFormatted ||
            written == WriterVolumeFull) {
            s.emit_state = EmitNextPiece;
            return whole_run_result(written);
        }
        s.emit_space = kt_TrackSpace();
    }
    s.emit_state = EmitIdle;
    return KtStepDone;
}

// Appends the index entry of the record about to be emitted: its start in this volume's data
// file, then a fresh continuation marker. Done before the first byte is handed over, so the
// entry is right even when the record's last byte fills the volume.
void append_index_entry(uint8_t* index) {
    const uint32_t start = g_engine.volume_bytes;
    uint8_t* entry = index + g_engine.dir_offset;
    store_le24(entry, start);
    std::memcpy(entry + voldir::EntryBytes, voldir::Continues, voldir::EntryBytes);
    g_engine.dir_offset = static_cast<uint16_t>(g_engine.dir_offset + voldir::EntryBytes);
}

// Bytes of stream a fresh volume of the selected kind holds.
uint32_t fresh_volume_capacity() {
    const MediaRecord& media = g_engine.media;
    const uint32_t sectors = static_cast<uint32_t>(media.total_sectors()) -
                             media.first_data_sector - volume_files::DirectoryFileSectors;
    return sectors * SectorBytes - UnusedGapBytes;
}

// A generous bound on the stream bytes of a file's data, for keeping the log file in one volume.
uint32_t data_bound(uint32_t size, uint8_t method) {
    constexpr uint32_t CoderSlack = 64;
    return method == KtMethodStored ? size : size * 2 + CoderSlack;
}

// The log file, which a restore finds on the set's last volume, should begin a volume of its
// own when it would otherwise spill over into one that holds no record of it.
bool log_wants_fresh_volume(uint32_t space) {
    if (!is_log_file() || stream().trailer_ends_data != FlagClear) return false;
    const uint32_t needed = record_length() +
                            data_bound(load_le32(file_record() + record::Size), file_method()) +
                            TrailerBytes + 1;
    const uint32_t fresh = fresh_volume_capacity();
    return needed > space && needed <= fresh && space < fresh;
}

int16_t abandon_file() {
    kt_EmitToVolume(nullptr, 0, KtModeAbandon);
    kt_CloseSource();
    kt_ResetCompressors();
    stream().ahead_pos = AheadEmpty;
    return KtDone;
}

// How a file's stream starts from its compression trial.
enum class TrialUse : uint8_t {
    None,  // the file is read again from its start
    Whole, // the trial read the whole file: its block is the stream
    Head,  // method 1 goes on from where the trial's bytes end
};

// The trial's bytes count as read from the file, as when the stream reads them itself.
void count_trial_bytes(const uint8_t* input) {
    StreamState& s = stream();
    if (file_record()[record::CrcFlag] != FlagClear)
        g_engine.file.crc = kt_Crc16Update(g_engine.file.crc, input, s.trial_count);
    g_engine.file_bytes_read = s.trial_count;
    g_engine.total_bytes_read += s.trial_count;
}

// A file that the trial read whole has its stream in the trial: the one block that reading the
// file again would give, as the trial's block has the stream's capacity. It waits in
// output_buf, enciphered like any block, and the file is not read again.
void take_trial_as_stream(uint8_t method, const uint8_t* input, uint8_t* output) {
    StreamState& s = stream();
    uint16_t length = s.trial_output;
    if (method == KtMethodStored) {
        length = s.trial_count;
        std::memcpy(output, input, length);
    }
    kt_ResetCompressors(); // method 1's trial stream is still open: its block is final
    count_trial_bytes(input);
    if (g_engine.encrypt == EncryptOn) kt_Encipher(output, length);
    s.block_length = length;
    s.block_state = BlockEmitPending;
    g_engine.file.end_of_input = FlagSet;
}

// Method 1's stream goes on from where the trial's bytes end, so that the file's head is
// compressed once: the first block, the one that compressing the file from its start gives,
// then waits in output_buf. False on a read or compressor failure (the error is set).
bool go_on_from_trial(const uint8_t* input, uint8_t* output) {
    StreamState& s = stream();
    count_trial_bytes(input);
    const int16_t length = kt_ReadBlock(KtMethodLzw, output, BlockBytes);
    if (length < 0) return false;
    s.block_length = static_cast<uint16_t>(length);
    s.block_state = BlockEmitPending;
    return true;
}

// File begin, first call: opens the file, builds its record and chooses the method.
int16_t open_file(const char* name, bool is_log, const uint8_t* input, uint8_t* output) {
    if (g_engine.dir_offset >= voldir::Full) return kt_EndVolumeEarly();
    // No name at all is a file that cannot be found; DOS is not asked.
    if (name == nullptr) return kt_FailDos(KtError::FileNotFound, dos::Error::FileNotFound);
    // A file begun over one that was neither ended nor abandoned.
    kt_CloseSource();
    kt_ResetCompressors();

    uint8_t* rec = file_record();
    std::memset(rec, 0, record::AreaBytes);
    uint16_t copied = 0;
    if (name != nullptr)
        while (copied + 1 < record::NameBytes && name[copied] != '\0') {
            rec[record::Name + copied] = static_cast<uint8_t>(name[copied]);
            ++copied;
        }
    ++copied; // the terminating zero
    const char* stored_name = reinterpret_cast<const char*>(rec + record::Name);

    const dos::Result opened = dos::open(stored_name, OpenSourceMode);
    if (!opened.ok()) return kt_FailDosOpen(opened.error);
    g_engine.source_handle = static_cast<int16_t>(opened.value);
    const auto handle = static_cast<uint16_t>(opened.value);

    store_le16(rec + record::Length, static_cast<uint16_t>(record::FixedBytes + copied));
    rec[record::Kind] = record::KindValue;
    rec[record::FixedLength] = static_cast<uint8_t>(record::FixedBytes);
    rec[record::LogFlag] = is_log ? 1 : 0;
    const dos::Result stamp = dos::get_file_time(handle);
    const dos::Result attributes = dos::get_attributes(stored_name);
    const dos::Result size = dos::seek(handle, 0, dos::SeekOrigin::End);
    for (const dos::Result* r : {&stamp, &attributes, &size})
        if (!r->ok()) {
            kt_CloseSource();
            return kt_FailDos(KtError::DosFile, r->error);
        }
    store_le16(rec + record::Attributes, static_cast<uint16_t>(attributes.value));
    store_le16(rec + record::Date, static_cast<uint16_t>(stamp.value >> 16));
    store_le16(rec + record::Time, static_cast<uint16_t>(stamp.value));
    store_le32(rec + record::Size, size.value);

    int16_t method = KtMethodStored;
    TrialUse trial_use = TrialUse::None;
    if (size.value != 0 && g_engine.compression_style != KtStyleStoreAll) {
        const dos::Result rewound = dos::seek(handle, 0, dos::SeekOrigin::Start);
        if (!rewound.ok()) {
            kt_CloseSource();
            return kt_FailDos(KtError::DosFile, rewound.error);
        }
        g_engine.file_bytes_read = 0;
        method = kt_TrialCompress();
        if (method < 0) {
            kt_CloseSource();
            return KtFailed;
        }
        if (stream().trial_count == size.value)
            trial_use = TrialUse::Whole;
        else if (method == KtMethodLzw)
            trial_use = TrialUse::Head;
    }
    rec[record::Method] = static_cast<uint8_t>(method);
    if (trial_use == TrialUse::None) {
        if (const dos::Result rewound = dos::seek(handle, 0, dos::SeekOrigin::Start);
            !rewound.ok()) {
            kt_CloseSource();
            return kt_FailDos(KtError::DosFile, rewound.error);
        }
    }
    StreamState& s = stream();
    g_engine.file_bytes_read = 0;
    g_engine.file_bytes_written = 0;
    g_engine.file.end_of_input = FlagClear;
    rec[record::CrcFlag] = g_engine.crc;
    g_engine.file.crc = 0;
    g_engine.cipher_state = g_engine.cipher_key;
    s.ahead_pos = AheadEmpty;
    s.block_state = BlockReadNext;
    s.end_state = EndFirstCall;
    s.begin_state = BeginRecordPending;
    if (trial_use == TrialUse::Whole)
        take_trial_as_stream(static_cast<uint8_t>(method), input, output);
    if (trial_use == TrialUse::Head && !go_on_from_trial(input, output)) {
        kt_CloseSource();
        kt_ResetCompressors();
        s.begin_state = BeginIdle;
        s.block_state = BlockReadNext;
        return KtFailed;
    }
    return KtFirstCallDone;
}

// Right after a stored file the log cannot simply begin a fresh volume: the stored file's
// trailer would be left last in a volume the set goes on from. When that trailer is still in
// the track buffer it is taken back instead, to begin the next volume in front of the log's
// record, where readers find it by the rule for a trailer that waits. It is held in the file's crc,
// so that the state snapshot of the next volume carries it; once it is out, the log's crc is
// counted again (count_crc_again), since a trial that read the whole log had counted it.
bool hold_trailer_for_log(uint32_t space) {
    StreamState& s = stream();
    if (!is_log_file() || s.trailer_ends_data == FlagClear) return false;
    const uint32_t needed = record_length() +
                            data_bound(load_le32(file_record() + record::Size), file_method()) +
                            TrailerBytes + 1;
    if (needed <= space || needed + TrailerBytes > fresh_volume_capacity()) return false;
    uint8_t trailer[TrailerBytes];
    if (!kt_TakeBackFromTrack(trailer, TrailerBytes)) return false;
    g_engine.file.crc = load_le16(trailer);
    s.begin_state = BeginTrailerHeld;
    return true;
}

// The file's crc over the bytes counted as read of it so far, counted again from the file: a
// held trailer borrows the crc, and the log's trial may have been counted before (a log the
// trial read whole). The file is left where it stood; false on a failed read.
bool count_crc_again() {
    g_engine.file.crc = 0;
    const uint32_t counted = g_engine.file_bytes_read;
    if (counted == 0 || file_record()[record::CrcFlag] == FlagClear) return true;
    const auto handle = static_cast<uint16_t>(g_engine.source_handle);
    const dos::Result at = dos::seek(handle, 0, dos::SeekOrigin::Current);
    if (!at.ok() || !dos::seek(handle, 0, dos::SeekOrigin::Start).ok()) return false;
    uint8_t piece[512];
    for (uint32_t done = 0; done < counted;) {
        const auto wanted = static_cast<uint16_t>(std::min<uint32_t>(sizeof piece, counted - done));
        const dos::Result read = dos::read(handle, piece, wanted);
        if (!read.ok() || read.value == 0) return false;
        g_engine.file.crc = kt_Crc16Update(g_engine.file.crc, piece, read.value);
        done += read.value;
    }
    return dos::seek(handle, static_cast<int32_t>(at.value), dos::SeekOrigin::Start).ok();
}

// File begin, second call: the record goes into the stream, after a held trailer.
int16_t emit_record(uint8_t* index) {
    const uint16_t length = record_length();
    StreamState& s = stream();
    if (s.begin_state == BeginTrailerHeld) {
        uint8_t trailer[TrailerBytes];
        store_le16(trailer, g_engine.file.crc);
        const int16_t result = kt_EmitToVolume(trailer, TrailerBytes, 0);
        if (result != KtStepDone) return result;
        if (!count_crc_again()) {
            kt_CloseSource();
            return kt_Fail(KtError::DosFile);
        }
        s.begin_state = BeginRecordPending;
        s.trailer_ends_data = FlagSet;
    }
    if (s.emit_state == EmitIdle) {
        const uint32_t space = kt_VolumeSpace();
        if (g_engine.dir_offset < voldir::Full && hold_trailer_for_log(space))
            return kt_EndVolumeEarly();
        if (g_engine.dir_offset >= voldir::Full || length > space || log_wants_fresh_volume(space))
            return kt_EndVolumeEarly();
        append_index_entry(index);
    }
    const int16_t result = kt_EmitToVolume(file_record(), length, 0);
    if (result == KtStepDone) {
        stream().begin_state = BeginIdle;
        stream().trailer_ends_data = FlagClear;
    }
    return result;
}

// The block in output_buf goes into the stream.
int16_t emit_block(const uint8_t* output) {
    StreamState& s = stream();
    if (s.emit_state == EmitIdle && g_engine.file.end_of_input != FlagClear &&
        file_method() != KtMethodStored) {
        // The last block ends with the end code: its trailer must follow in the same volume
        // (and, for the log file, leave the end of the set there too).
        const uint32_t space = kt_VolumeSpace();
        const uint32_t after = TrailerBytes + (is_log_file() ? 1u : 0u);
        if (space >= s.block_length && space < s.block_length + after) return kt_EndVolumeEarly();
    }
    const int16_t result = kt_EmitToVolume(output, s.block_length, 0);
    s.block_state = result == KtStepDone ? BlockEmitted : BlockEmitPending;
    return result;
}

// True when a stored file's trailer would end up last in a volume that the set continues
// beyond, where the restore side takes it for file data.
bool stored_trailer_must_wait() {
    const uint32_t space = kt_VolumeSpace();
    if (is_log_file()) return space < TrailerBytes + 1u;
    return g_engine.dir_offset >= voldir::Full || space < TrailerBytes + record::LongestRecord;
}

} // namespace

uint32_t kt_VolumeSpace() {
    const MediaRecord& media = g_engine.media;
    if (g_engine.volume_full != FlagClear || g_engine.cylinder > media.last_cylinder) return 0;
    uint32_t space = kt_TrackSpace();
    const uint32_t later_tracks =
        static_cast<uint32_t>(media.last_cylinder - g_engine.cylinder) * 2 +
        (g_engine.head == 0 ? 1u : 0u);
    if (later_tracks > 0)
        space += later_tracks * media.sectors_per_track() * SectorBytes - LastTrackReservedBytes;
    return space;
}

int16_t kt_EndVolumeEarly() {
    if (g_engine.volume_full != FlagClear) return KtVolumeFull;
    const uint8_t nothing = 0;
    const int16_t flushed = kt_WriteVolumeData(&nothing, 0, 0);
    if (flushed < 0) return KtFailed;
    if (flushed != WriterVolumeFull) {
        // The flush did not reach the last track: the volume ends here all the same, and the
        // set goes on with the next number.
        g_engine.volume_full = FlagSet;
        g_engine.wanted_volume = static_cast<uint16_t>(g_engine.wanted_volume + 1);
    }
    return KtVolumeFull;
}

void kt_CloseSource() {
    if (g_engine.source_handle == HandleNone) return;
    dos::close(static_cast<uint16_t>(g_engine.source_handle));
    g_engine.source_handle = HandleNone;
}

int16_t kt_EmitToVolume(const uint8_t* data, uint16_t length, int16_t mode) {
    StreamState& s = stream();
    if (mode == KtModeAbandon) {
        kt_WriteVolumeData(data, 0, WriterModeReset);
        s.emit_state = EmitIdle;
        return KtDone;
    }
    switch (s.emit_state) {
    case EmitIdle:
        // A full volume takes nothing: the caller ends it and comes back with the next one.
        if (g_engine.volume_full != FlagClear) return KtVolumeFull;
        s.emit_space = kt_TrackSpace();
        if (s.emit_space >= length) return emit_whole(data, length, mode);
        s.emit_offset = 0;
        s.emit_remaining = length;
        return emit_pieces(data, mode);
    case EmitRedoWhole:
        return emit_whole(data, length, mode);
    case EmitWholeSent:
        s.emit_state = EmitIdle;
        return KtStepDone;
    case EmitRedoPiece:
        return emit_pieces(data, mode);
    case EmitNextPiece:
        s.emit_space = kt_TrackSpace();
        return emit_pieces(data, mode);
    default:
        s.emit_state = EmitIdle;
        return KtFailed;
    }
}

int16_t KT_BFILEBE(const char* name, int16_t mode, bool is_log) {
    if (!initialised()) return KtNotInitialised;
    BufferLock index{g_engine.voldir_buf, Contents::Modified};
    StreamBuffersLock buffers;
    if (!index || !buffers) return kt_Fail(KtError::VmLock);
    if (mode == KtModeAbandon) {
        stream().begin_state = BeginIdle;
        return abandon_file();
    }
    if (stream().begin_state == BeginIdle)
        return open_file(name, is_log, buffers.input(), buffers.output());
    return emit_record(index.data());
}

int16_t KT_BFILEBA(int16_t mode) {
    if (!initialised()) return KtNotInitialised;
    StreamBuffersLock buffers;
    if (!buffers) return kt_Fail(KtError::VmLock);
    StreamState& s = stream();
    if (mode == KtModeAbandon) {
        s.block_state = BlockReadNext;
        return abandon_file();
    }
    if (s.block_state == BlockEmitPending) return emit_block(buffers.output());
    if (s.block_state == BlockEmitted && g_engine.file.end_of_input != FlagClear) {
        s.block_state = BlockReadNext;
        return KtDataComplete;
    }
    // Every read either produces bytes or ends the data (a stored read of 0 bytes does), so
    // this loop runs at most twice.
    for (;;) {
        const int16_t length = kt_ReadBlock(file_method(), buffers.output(), BlockBytes);
        if (length < 0) {
            s.block_state = BlockReadNext;
            return KtFailed;
        }
        if (length > 0) {
            s.block_length = static_cast<uint16_t>(length);
            s.block_state = BlockEmitPending;
            return emit_block(buffers.output());
        }
        if (g_engine.file.end_of_input != FlagClear) {
            s.block_state = BlockReadNext;
            return KtDataComplete;
        }
    }
}

int16_t KT_BFILEEN(int16_t mode) {
    if (!initialised()) return KtNotInitialised;
    StreamState& s = stream();
    if (mode == KtModeAbandon) {
        kt_EmitToVolume(nullptr, 0, KtModeAbandon);
        s.end_state = EndFirstCall;
        return KtDone;
    }
    if (s.end_state == EndFirstCall) {
        kt_CloseSource();
        s.end_state = EndTrailerPending;
    }
    if (s.emit_state == EmitIdle && file_method() == KtMethodStored && stored_trailer_must_wait()) {
        // The trailer begins the next volume instead; there the restore side finds it in
        // front of the next record, or last before the end of the set.
        return kt_EndVolumeEarly();
    }
    uint8_t trailer[TrailerBytes];
    store_le16(trailer, g_engine.file.crc);
    const int16_t result = kt_EmitToVolume(trailer, TrailerBytes, 0);
    if (result == KtStepDone) {
        s.end_state = EndFirstCall;
        s.trailer_ends_data = file_method() == KtMethodStored ? FlagSet : FlagClear;
    }
    return result;
}

int16_t KT_BFLUSH() {
    if (!initialised()) return KtNotInitialised;
    BufferLock index{g_engine.voldir_buf, Contents::Modified};
    if (!index) return kt_Fail(KtError::VmLock);
    // A volume that is full already (or was never begun) takes nothing: the end of the set
    // goes to the next one.
    if (g_engine.volume_full != FlagClear) return KtVolumeFull;
    const int16_t flushed = kt_WriteVolumeData(index.data(), 0, 0);
    if (flushed < 0) return KtFailed;
    // Also when the flush wrote the last track (4): every byte of the set is in this volume,
    // so its end belongs here, not on an extra volume that would hold nothing.
    std::memcpy(index.data() + g_engine.dir_offset, voldir::EndOfSet, voldir::EntryBytes);
    return KtStepDone;
}

void KT_RESETAR(const char* name) {
    if (name == nullptr) return;
    const dos::Result attributes = dos::get_attributes(name);
    if (!attributes.ok()) return;
    dos::set_attributes(
        name, static_cast<uint16_t>(attributes.value & ~static_cast<uint32_t>(dos::attr::Archive)));
}
