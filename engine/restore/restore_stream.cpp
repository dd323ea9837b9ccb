// Restoring one file: the target, the chunk reader over the volume's data file, the expansion
// and the writes, and the trailer with its CRC.
#include "engine/restore/restore_stream.h"

#include <algorithm>
#include <cstring>

#include "engine/codec/cipher_crc.h"
#include "engine/codec/expand.h"
#include "engine/codec/lzw.h"
#include "engine/codec/rle.h"
#include "engine/core/engine_state.h"
#include "engine/core/errors.h"
#include "engine/core/kt_api.h"
#include "engine/core/work_memory.h"
#include "engine/layout/set_format.h"
#include "engine/media/sector_io.h"
#include "platform/bytes.h"
#include "platform/dos/dos.h"

namespace {

constexpr int16_t ReadExpand = -1; // target_read_state values
constexpr int16_t ReadWriteAgain = 0;
constexpr int16_t ReadTestEnds = 1;
constexpr int16_t WriteHere = -1; // target_write_state values
constexpr int16_t WriteSeekBack = 0;
constexpr int16_t BeginFirst = -1; // target_begin_state values
constexpr int16_t BeginSecond = 0;

constexpr uint16_t LargestChunk = 8192;
constexpr uint16_t SmallestChunk = 512;
constexpr uint32_t SmallFileBytes = 65536;
// Attributes a restored file may get: read-only, hidden, system, archive.
constexpr uint16_t RestorableAttributes =
    dos::attr::ReadOnly | dos::attr::Hidden | dos::attr::System | dos::attr::Archive;
// Target paths are the stored name below the restore folder, so they may be longer than
// a stored name; the host's own limit is far above this.
constexpr size_t PathCopyBytes = 1024;

RestoreState& restore() {
    return g_engine.restore;
}
bool initialised() {
    return g_engine.initialised != FlagClear;
}
uint8_t method() {
    return g_engine.file.record[record::Method];
}

// input_buf while KT_RFILERE holds it locked; the byte source reads nothing without it.
uint8_t* g_chunk = nullptr;
// Set when the byte source failed, so that an expander failure of its own can be told apart.
bool g_source_failed = false;

class ChunkLend {
  public:
    explicit ChunkLend(uint8_t* chunk) { g_chunk = chunk; }
    ~ChunkLend() { g_chunk = nullptr; }
    ChunkLend(const ChunkLend&) = delete;
    ChunkLend& operator=(const ChunkLend&) = delete;
};

void close_target() {
    if (g_engine.target_handle == HandleNone) return;
    dos::close(static_cast<uint16_t>(g_engine.target_handle));
    g_engine.target_handle = HandleNone;
}

void reset_expanders() {
    kt_ExpandStoredReset();
    kt_Expand1Reset();
    kt_Expand3Reset();
}

// Drops whatever a previous file left pending: an open target, a chunk to write again, the
// expanders' streams.
void forget_file() {
    close_target();
    reset_expanders();
    restore().target_read_state = ReadExpand;
    restore().target_write_state = WriteHere;
}

// Where the current file's data end in this volume's data file: 2 bytes before the next record
// or before the end of the set, or the end of the data file when the set continues.
uint32_t data_end() {
    const RestoreState& r = restore();
    if (r.next_record == IndexContinues) return r.data_file_size;
    const uint32_t trailer_end = r.next_record == IndexEndOfSet ? r.data_file_size : r.next_record;
    return trailer_end < TrailerBytes ? 0 : trailer_end - TrailerBytes;
}

// Bytes of the chunk that belong to the file's data now, without a further read.
uint16_t chunk_ready() {
    const RestoreState& r = restore();
    if (g_chunk == nullptr || r.chunk_pos >= r.chunk_size || r.chunk_pos >= r.chunk_fill) return 0;
    const uint32_t end = std::min(data_end(), r.data_file_size);
    if (g_engine.volume_bytes >= end) return 0;
    return static_cast<uint16_t>(
        std::min<uint32_t>(r.chunk_fill - r.chunk_pos, end - g_engine.volume_bytes));
}

uint16_t peek_volume_bytes(const uint8_t** bytes) {
    const uint16_t ready = chunk_ready();
    if (ready != 0) *bytes = g_chunk + restore().chunk_pos;
    return ready;
}

void take_volume_bytes(uint16_t count) {
    RestoreState& r = restore();
    r.chunk_pos = static_cast<uint16_t>(r.chunk_pos + count);
    g_engine.volume_bytes += count;
    if (r.chunk_pos >= r.chunk_fill) r.chunk_pos = r.chunk_size;
}

const ByteSource kVolumeSource{kt_VolumeByte, peek_volume_bytes, take_volume_bytes};

void note_progress() {
    Chs chs;
    const uint32_t sector = g_engine.volume_bytes / SectorBytes + g_engine.media.first_data_sector;
    kt_LsnToChs(static_cast<uint16_t>(std::min<uint32_t>(sector, UINT16_MAX)), chs);
    g_engine.cylinder = chs.cylinder;
    g_engine.head = chs.head;
}

// Writes the chunk in output_buf; result 7 or -1 (the chunk stays for the next call).
int16_t write_chunk(const uint8_t* output) {
    RestoreState& r = restore();
    if (kt_WriteTarget(output, r.expanded_count) != KtStepDone) {
        r.target_read_state = ReadWriteAgain;
        return KtFailed;
    }
    r.target_read_state = ReadTestEnds;
    return KtChunkWritten;
}

// Expands the next chunk into output. Result the byte count, or -1: the source's error, 308
// for an unknown method or data that no compressor of ours can have written.
int16_t expand_chunk(uint8_t* output) {
    const uint8_t file_method = method();
    if (file_method != KtMethodStored && file_method != KtMethodLzw &&
        file_method != KtMethodRunLength)
        return kt_Fail(KtError::NotBackupDisk);
    g_source_failed = false;
    const int16_t count = kt_ExpandBlock(file_method, output, OutputBufferBytes, kVolumeSource);
    if (count < 0 && !g_source_failed) return kt_Fail(KtError::NotBackupDisk);
    return count;
}

} // namespace

void kt_SetReadChunk() {
    RestoreState& r = restore();
    uint32_t size = std::min<uint32_t>(uint32_t{g_engine.media.sectors_per_track()} * SectorBytes,
                                       LargestChunk);
    const uint32_t file_size = load_le32(g_engine.file.record + record::Size);
    if (file_size < SmallFileBytes && file_size < size) size = file_size;
    // A file that was empty when its size was taken may still have data: read at least a sector.
    size = std::max<uint32_t>(size, SmallestChunk);
    r.chunk_size = static_cast<uint16_t>(size);
    r.chunk_pos = r.chunk_size;
    r.chunk_fill = 0;
}

int16_t kt_ReadVolumeData(uint8_t* buffer, uint16_t length) {
    const auto handle = static_cast<uint16_t>(g_engine.source_handle);
    dos::Result read = dos::read(handle, buffer, length);
    // A chunk that reaches past the file's data into sectors DOS cannot read (a disk cut short
    // after it) costs the file nothing: its own bytes alone are read again.
    const uint32_t end = std::min(data_end(), restore().data_file_size);
    if (!read.ok() && g_engine.volume_bytes < end && end - g_engine.volume_bytes < length) {
        const dos::Result seek =
            dos::seek(handle, static_cast<int32_t>(g_engine.volume_bytes), dos::SeekOrigin::Start);
        if (seek.ok())
            read = dos::read(handle, buffer, static_cast<uint16_t>(end - g_engine.volume_bytes));
    }
    if (!read.ok()) return kt_FailDos(KtError::DosFile, read.code());
    const auto count = static_cast<uint16_t>(read.value);
    if (g_engine.encrypt == EncryptOn) kt_Decipher(buffer, count);
    return static_cast<int16_t>(count);
}

uint16_t kt_VolumeByte() {
    RestoreState& r = restore();
    if (g_engine.volume_bytes >= r.data_file_size) {
        r.chunk_pos = r.chunk_size;
        g_engine.volume_full = FlagSet;
        return SourceVolumeEnd;
    }
    if (g_engine.volume_bytes >= data_end()) return SourceEnd;
    if (r.chunk_pos >= r.chunk_size) {
        if (g_chunk == nullptr) {
            g_source_failed = true;
            kt_Fail(KtError::VmLock);
            return SourceFailed;
        }
        const int16_t count = kt_ReadVolumeData(g_chunk, r.chunk_size);
        if (count <= 0) {
            g_source_failed = true;
            // The data file is shorter than DOS said when it was opened.
            if (count == 0) kt_FailDos(KtError::DosFile, dos::Error::GeneralFailure);
            return SourceFailed;
        }
        r.chunk_fill = static_cast<uint16_t>(count);
        r.chunk_pos = 0;
    }
    const uint8_t value = g_chunk[r.chunk_pos];
    take_volume_bytes(1);
    return value;
}

int16_t kt_WriteTarget(const uint8_t* buffer, uint16_t count) {
    RestoreState& r = restore();
    const auto handle = static_cast<uint16_t>(g_engine.target_handle);
    if (r.target_write_state != WriteHere) {
        const dos::Result seek = dos::seek(
            handle, static_cast<int32_t>(g_engine.file_bytes_written), dos::SeekOrigin::Start);
        if (!seek.ok()) {
            r.target_write_state = WriteSeekBack;
            return kt_FailDos(KtError::DosFile, seek.code());
        }
    }
    // DOS truncates the file at a write of no bytes.
    if (count != 0) {
        const dos::Result wrote = dos::write(handle, buffer, count);
        if (!wrote.ok() || wrote.value != count) {
            r.target_write_state = WriteSeekBack;
            // A full disk takes fewer bytes without an error; the file would be cut short.
            return kt_FailDos(KtError::DosFile, wrote.ok() ? dos::Error::DiskFull : wrote.error);
        }
    }
    g_engine.file_bytes_written += count;
    g_engine.total_bytes_written += count;
    r.target_write_state = WriteHere;
    return KtStepDone;
}

void kt_MakePathDirs(const char* path) {
    if (path == nullptr) return;
    char copy[PathCopyBytes];
    const size_t length = strnlen(path, PathCopyBytes - 1);
    std::memcpy(copy, path, length);
    copy[length] = '\0';
    for (size_t i = 1; i < length; ++i) {
        if (copy[i] != '\\') continue;
        copy[i] = '\0';
        dos::make_directory(copy);
        copy[i] = '\\';
    }
}

int16_t KT_RFILEBE(const char* name, int16_t mode) {
    if (!initialised()) return KtNotInitialised;
    RestoreState& r = restore();
    if (mode == KtModeAbandon) {
        forget_file();
        r.target_begin_state = BeginFirst;
        return KtDone;
    }
    if (name == nullptr) {
        r.target_begin_state = BeginFirst;
        return kt_FailDos(KtError::FileNotFound, dos::Error::FileNotFound);
    }
    if (r.target_begin_state != BeginSecond) {
        r.target_begin_state = BeginSecond;
        return KtFirstCallDone;
    }
    r.target_begin_state = BeginFirst;
    forget_file();
    const uint16_t attributes =
        load_le16(g_engine.file.record + record::Attributes) & RestorableAttributes;
    dos::Result created = dos::create(name, attributes);
    if (created.error == dos::Error::PathNotFound) {
        kt_MakePathDirs(name);
        created = dos::create(name, attributes);
    }
    if (!created.ok()) {
        const KtError error =
            created.error == dos::Error::AccessDenied ? KtError::AccessDenied : KtError::DosFile;
        return kt_FailDos(error, created.code());
    }
    g_engine.target_handle = static_cast<int16_t>(created.value);
    g_engine.file_bytes_read = 0;
    g_engine.file_bytes_written = 0;
    g_engine.file.end_of_input = 0;
    g_engine.file.crc = 0;
    g_engine.cipher_state = g_engine.cipher_key;
    return KtStepDone;
}

int16_t KT_RFILERE(int16_t mode) {
    if (!initialised()) return KtNotInitialised;
    BufferLock input{g_engine.input_buf, Contents::Modified};
    BufferLock output{g_engine.output_buf, Contents::Modified};
    if (!input || !output) return kt_Fail(KtError::VmLock);
    RestoreState& r = restore();
    if (mode == KtModeAbandon) {
        forget_file();
        return KtDone;
    }
    ChunkLend lend{input.data()};
    if (r.target_read_state == ReadWriteAgain) return write_chunk(output.data());
    bool test_ends = r.target_read_state == ReadTestEnds;
    for (;;) {
        if (test_ends) {
            if (g_engine.volume_full != FlagClear) {
                ++g_engine.wanted_volume;
                r.target_read_state = ReadTestEnds;
                return KtNextVolume;
            }
            if (g_engine.file.end_of_input != 0) {
                r.target_read_state = ReadExpand;
                return KtDataComplete;
            }
        }
        const uint32_t position = g_engine.volume_bytes;
        const int16_t count = expand_chunk(output.data());
        if (count < 0) {
            r.target_read_state = ReadExpand;
            return KtFailed;
        }
        r.expanded_count = static_cast<uint16_t>(count);
        // A file's data never expand beyond the size its record gives: more is damage, and is
        // not written.
        const uint32_t size = load_le32(g_engine.file.record + record::Size);
        if (static_cast<uint32_t>(count) > size - std::min(size, g_engine.file_bytes_read)) {
            reset_expanders();
            r.target_read_state = ReadExpand;
            return kt_Fail(KtError::NotBackupDisk);
        }
        if (count > 0) {
            g_engine.file_bytes_read += static_cast<uint16_t>(count);
            g_engine.total_bytes_read += static_cast<uint16_t>(count);
            note_progress();
            return write_chunk(output.data());
        }
        // Nothing produced, nothing ended and nothing read: the data cannot be expanded.
        if (g_engine.volume_full == FlagClear && g_engine.file.end_of_input == 0 &&
            g_engine.volume_bytes == position) {
            reset_expanders();
            r.target_read_state = ReadExpand;
            return kt_Fail(KtError::NotBackupDisk);
        }
        test_ends = true;
    }
}

int16_t KT_RFILEEN(int16_t mode) {
    if (!initialised()) return KtNotInitialised;
    BufferLock input{g_engine.input_buf, Contents::Modified};
    BufferLock output{g_engine.output_buf, Contents::Modified};
    if (!input || !output) return kt_Fail(KtError::VmLock);
    if (mode == KtModeAbandon) {
        close_target();
        return KtDone;
    }
    const uint8_t* file_record = g_engine.file.record;
    if (g_engine.target_handle != HandleNone) {
        const auto handle = static_cast<uint16_t>(g_engine.target_handle);
        dos::set_file_time(handle, load_le16(file_record + record::Time),
                           load_le16(file_record + record::Date));
        const dos::Result closed = dos::close(handle);
        g_engine.target_handle = HandleNone;
        // A close that fails may have lost the file's last bytes.
        if (!closed.ok()) return kt_FailDos(KtError::DosFile, closed.code());
    }
    const RestoreState& r = restore();
    const uint32_t trailer_end = kt_IsIndexMarker(r.next_record) ? r.data_file_size : r.next_record;
    if (trailer_end < TrailerBytes) return kt_Fail(KtError::NotBackupDisk);
    const auto source = static_cast<uint16_t>(g_engine.source_handle);
    const dos::Result seek =
        dos::seek(source, static_cast<int32_t>(trailer_end - TrailerBytes), dos::SeekOrigin::Start);
    const dos::Result read = seek.ok() ? dos::read(source, input.data(), TrailerBytes) : seek;
    if (!read.ok()) return kt_FailDos(KtError::DosFile, read.code());
    if (read.value != TrailerBytes) return kt_Fail(KtError::NotBackupDisk);
    g_engine.volume_bytes += TrailerBytes;
    if (file_record[record::CrcFlag] != 0 && load_le16(input.data()) != g_engine.file.crc)
        return kt_Fail(KtError::CrcMismatch);
    return KtStepDone;
}
