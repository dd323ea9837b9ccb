// Opening restore volumes and walking their file records. A volume is taken only when every
// check has passed, so a refused disk leaves the engine's picture of the set as it was.
#include "engine/restore/volume_reader.h"

#include <array>
#include <cstring>

#include "engine/codec/cipher_crc.h"
#include "engine/core/engine_state.h"
#include "engine/core/errors.h"
#include "engine/core/kt_api.h"
#include "engine/core/work_memory.h"
#include "engine/layout/set_format.h"
#include "engine/media/bios_status.h"
#include "engine/media/sector_io.h"
#include "engine/restore/index_walk.h"
#include "engine/restore/restore_stream.h"
#include "platform/bytes.h"
#include "platform/dos/dos.h"
#include "platform/fat12/fat12_layout.h"

namespace {

constexpr uint16_t HighestVolume =
    set_label::LastVolume; // a wanted volume above it accepts any disk

constexpr int16_t NextEntry = -1; // record_state values
constexpr int16_t RetryHeader = 0;
constexpr int16_t RetryLast = 1;

namespace entry = fat12::entry;

constexpr size_t BootTotalSectors = fat12::boot::ParameterBlock + bpb::TotalSectors;

// The root directory entries of a volume.
constexpr size_t LabelEntry = volume_files::LabelEntry * entry::Bytes;
constexpr size_t DataFileEntry = volume_files::DataFileEntry * entry::Bytes;
constexpr size_t DirectoryFileEntry = volume_files::DirectoryFileEntry * entry::Bytes;

constexpr uint8_t OpenDataFileMode = dos::OpenRead | dos::ShareDenyNone;

RestoreState& restore() {
    return g_engine.restore;
}
bool initialised() {
    return g_engine.initialised != FlagClear;
}

void close_data_file() {
    if (g_engine.source_handle == HandleNone) return;
    dos::close(static_cast<uint16_t>(g_engine.source_handle));
    g_engine.source_handle = HandleNone;
}

int16_t fail_sector_read(uint8_t status) {
    return kt_FailBios(kt_VolumeReadError(status), status);
}

// The three decimal digits of a volume number, not validated (as the writer's label gives them).
uint16_t volume_number_of(const uint8_t* digits) {
    return static_cast<uint16_t>((digits[0] - '0') * 100 + (digits[1] - '0') * 10 +
                                 (digits[2] - '0'));
}

// "A:\NAME.EXT": the set name without its padding, so the path names the file on any file system.
void build_data_file_path(char (&path)[DataFilePathBytes], const uint8_t* data_entry) {
    size_t at = 0;
    path[at++] = static_cast<char>('A' + g_engine.drive);
    path[at++] = ':';
    path[at++] = '\\';
    size_t name_length = entry::NameLength;
    while (name_length > 0 && data_entry[name_length - 1] == ' ')
        --name_length;
    for (size_t i = 0; i < name_length; ++i)
        path[at++] = static_cast<char>(data_entry[i]);
    path[at++] = '.';
    for (size_t i = 0; i < entry::ExtensionLength; ++i)
        path[at++] = static_cast<char>(data_entry[entry::Extension + i]);
    path[at] = '\0';
}

// The stored check material is zero-terminated within its 15 bytes; the password is right only
// when the material made from it has the same length and bytes.
bool password_matches(const uint8_t* volume_directory, const char* set_identity) {
    const uint8_t* stored = volume_directory + voldir::PasswordCheck;
    uint8_t made[CheckMaterialBytes];
    kt_MakePasswordCheck(set_identity, g_engine.password, made);
    const size_t stored_length = strnlen(reinterpret_cast<const char*>(stored), CheckMaterialBytes);
    const size_t made_length = strnlen(reinterpret_cast<const char*>(made), CheckMaterialBytes);
    return stored_length == made_length && std::memcmp(stored, made, made_length) == 0;
}

// Offset of the first marker of the index in voldir_buf, or 0 when there is none where entries
// may stand (16 to 4,093).
uint16_t find_index_marker(const uint8_t* index) {
    for (uint16_t at = voldir::FirstEntry; at <= voldir::Full; at += voldir::EntryBytes)
        if (kt_IsIndexMarker(load_le24(index + at))) return at;
    return 0;
}

// Whether the record at record_offset, length bytes long, leaves room in the data file for the
// file data and trailer that next_record says follow it.
bool record_fits(uint16_t length) {
    const RestoreState& r = restore();
    const uint32_t end = r.record_offset + length;
    if (r.next_record == IndexContinues) return end <= r.data_file_size;
    if (r.next_record == IndexEndOfSet) return end + TrailerBytes <= r.data_file_size;
    return end + TrailerBytes <= r.next_record && r.next_record <= r.data_file_size;
}

bool record_valid(const uint8_t* file_record, uint16_t bytes_read) {
    return kt_RecordSound(file_record, bytes_read) &&
           record_fits(load_le16(file_record + record::Length));
}

// The log is the set's last file: its record is the last of its volume's index and its name
// carries the log extension. A log flag anywhere else is a damaged record.
bool log_flag_in_place(const uint8_t* file_record, uint32_t next_entry) {
    return kt_IsIndexMarker(next_entry) && kt_RecordHasLogName(file_record);
}

enum class RecordOutcome : uint8_t { Read, Failed, Damaged };

// Reads the record at record_offset into file_record and leaves the data file at its end. A
// failed DOS call keeps the resume point retry_state; a record that cannot be one of ours is
// 308 and leaves file_record empty.
RecordOutcome read_record(int16_t retry_state) {
    RestoreState& r = restore();
    uint8_t* file_record = g_engine.file.record;
    std::memset(file_record, 0, record::AreaBytes);
    const auto handle = static_cast<uint16_t>(g_engine.source_handle);
    const dos::Result seek =
        dos::seek(handle, static_cast<int32_t>(r.record_offset), dos::SeekOrigin::Start);
    const dos::Result read = seek.ok() ? dos::read(handle, file_record, record::AreaBytes) : seek;
    if (!read.ok()) {
        r.record_state = retry_state;
        kt_FailDos(KtError::DosFile, read.code());
        return RecordOutcome::Failed;
    }
    if (!record_valid(file_record, static_cast<uint16_t>(read.value))) {
        std::memset(file_record, 0, record::AreaBytes);
        r.record_state = NextEntry;
        kt_Fail(KtError::NotBackupDisk);
        return RecordOutcome::Damaged;
    }
    const uint16_t length = load_le16(file_record + record::Length);
    const dos::Result past =
        dos::seek(handle, static_cast<int32_t>(r.record_offset + length), dos::SeekOrigin::Start);
    if (!past.ok()) {
        r.record_state = retry_state;
        kt_FailDos(KtError::DosFile, past.code());
        return RecordOutcome::Failed;
    }
    kt_SetReadChunk();
    g_engine.volume_bytes = r.record_offset + length;
    r.record_state = NextEntry;
    return RecordOutcome::Read;
}

// What the disk in the drive says about itself, gathered before anything of the engine changes.
struct VolumeFound {
    std::array<uint8_t, SectorBytes> boot{};
    uint8_t root[SectorBytes] = {};
    uint16_t number = 0;
};

int16_t check_disk(VolumeFound& found, uint8_t* sector) {
    if (const uint8_t status = kt_SectorIo(bios::Service::Read, 0, 1, sector); status != 0)
        return fail_sector_read(status);
    std::memcpy(found.boot.data(), sector, SectorBytes);
    if (load_le16(sector + BootTotalSectors) != g_engine.media.total_sectors())
        return kt_Fail(KtError::WrongMediaType);
    if (load_le16(sector + fat12::boot::Signature) != fat12::boot::SignatureValue)
        return kt_Fail(KtError::NotBackupDisk);
    if (std::memcmp(sector + boot::OemName, g_engine.disk_mark, DiskMarkLength) != 0)
        return kt_Fail(KtError::NotBackupDisk);
    if (const uint8_t status =
            kt_SectorIo(bios::Service::Read, g_engine.media.first_root_sector, 1, sector);
        status != 0)
        return fail_sector_read(status);
    std::memcpy(found.root, sector, SectorBytes);
    if (std::memcmp(found.root + DirectoryFileEntry, g_engine.disk_mark, DiskMarkLength) != 0)
        return kt_Fail(KtError::NotBackupDisk);
    found.number = volume_number_of(found.root + DataFileEntry + entry::Extension);
    return 0;
}

// Out of sequence: another number than the wanted one, or a volume of another set than the one
// being read. Mode 1 and a wanted volume above 999 take any disk.
bool out_of_sequence(const VolumeFound& found, int16_t mode) {
    if (mode == KtAnyVolume || g_engine.wanted_volume > HighestVolume) return false;
    RestoreState& r = restore();
    r.refused_other_set =
        r.identity_known != 0 &&
        std::memcmp(r.set_identity, found.root + LabelEntry, set_label::IdentityDigits) != 0;
    return found.number != g_engine.wanted_volume || r.refused_other_set != 0;
}

// Takes the checked volume: its identity, boot sector, index and data file become the engine's.
void take_volume(const VolumeFound& found, const uint8_t* volume_directory, uint8_t* index,
                 uint16_t handle, uint32_t size, const char (&path)[DataFilePathBytes],
                 bool walked) {
    RestoreState& r = restore();
    std::memcpy(g_engine.boot_sector.data(), found.boot.data(), SectorBytes);
    g_engine.boot_sector[boot::MessageEnd] = 0;
    std::memcpy(g_engine.label_entry, found.root + LabelEntry, LabelEntryBytes);
    std::memcpy(g_engine.set_label, found.root + LabelEntry, LabelNameLength);
    g_engine.set_label[LabelNameLength] = '\0';
    std::memcpy(g_engine.set_name, found.root + DataFileEntry, SetNameLength);
    g_engine.set_name[SetNameLength] = '\0';
    std::memcpy(r.data_file_path, path, DataFilePathBytes);
    std::memcpy(r.set_identity, found.root + LabelEntry, set_label::IdentityDigits);
    g_engine.volume_number = found.number;
    g_engine.wanted_volume = found.number;
    std::memcpy(index, volume_directory, voldir::Bytes);
    g_engine.dir_offset = voldir::FirstEntry;
    // The key of the password that passed the check; a set without one is keyed by the empty
    // password whatever is set now. A walked volume has no check to go by: it is enciphered
    // as the set's other volumes are, or, when it is the first one opened, as a password set
    // says.
    if (walked && r.identity_known == 0) {
        const bool password_set = g_engine.password[0] != '\0';
        g_engine.encrypt = password_set ? EncryptOn : 0;
        g_engine.cipher_key = kt_FoldKey(reinterpret_cast<const uint8_t*>(g_engine.password),
                                         strnlen(g_engine.password, PasswordLength));
    } else if (!walked) {
        g_engine.encrypt = volume_directory[voldir::EncryptFlag];
        const bool has_password = volume_directory[voldir::PasswordCheck] != 0;
        g_engine.cipher_key = has_password
                                  ? kt_FoldKey(reinterpret_cast<const uint8_t*>(g_engine.password),
                                               strnlen(g_engine.password, PasswordLength))
                                  : kt_FoldKey(nullptr, 0);
    }
    g_engine.source_handle = static_cast<int16_t>(handle);
    r.next_record = load_le24(index + voldir::FirstEntry);
    r.data_file_size = size;
    r.record_state = NextEntry;
    r.chunk_pos = r.chunk_size; // nothing read from an earlier volume is served again
    r.identity_known = 1;
    g_engine.volume_bytes = 0;
    g_engine.volume_full = FlagClear;
}

} // namespace

int16_t KT_RVOLBEG(int16_t mode) {
    if (!initialised()) return kt_Fail(KtError::NotInitialised);
    // A data file still open from an earlier volume would be lost with its handle.
    close_data_file();
    BufferLock index{g_engine.voldir_buf, Contents::Modified};
    DmaBufferLock sector{g_engine.sector_buf};
    DmaBufferLock track{g_engine.track_buf};
    if (!index || !sector || !track) return kt_Fail(KtError::VmLock);

    VolumeFound found;
    if (check_disk(found, sector.data()) != 0) return KtFailed;
    if (out_of_sequence(found, mode)) {
        g_engine.volume_number = found.number;
        return kt_Fail(KtError::OutOfSequence);
    }
    const MediaRecord& media = g_engine.media;
    const uint16_t directory_lsn =
        kt_ChsToLsn(media.directory_head, media.directory_cylinder, media.directory_sector);
    const bool directory_read = kt_SectorIo(bios::Service::Read, directory_lsn,
                                            volume_files::DirectoryFileSectors, track.data()) == 0;
    uint8_t* volume_directory = track.data();
    // A directory file that cannot be read is a damaged one: the data file is walked instead.
    if (!directory_read) std::memset(volume_directory, 0, voldir::Bytes);

    char path[DataFilePathBytes];
    build_data_file_path(path, found.root + DataFileEntry);
    const dos::Result opened = dos::open(path, OpenDataFileMode);
    if (!opened.ok()) return kt_FailDosOpen(opened.code());
    const auto handle = static_cast<uint16_t>(opened.value);
    const dos::Result end = dos::seek(handle, 0, dos::SeekOrigin::End);
    if (!end.ok()) {
        dos::close(handle);
        return kt_FailDos(KtError::DosFile, end.code());
    }
    const bool sound = directory_read && kt_IndexSound(volume_directory, end.value);
    if (sound && volume_directory[voldir::PasswordCheck] != 0 &&
        !password_matches(volume_directory,
                          reinterpret_cast<const char*>(found.root + LabelEntry))) {
        dos::close(handle);
        return kt_Fail(KtError::PasswordMismatch);
    }
    WalkedIndex walked;
    if (!sound) walked = kt_WalkDataFile(handle, end.value, volume_directory);
    const dos::Result start = dos::seek(handle, 0, dos::SeekOrigin::Start);
    if (!start.ok()) {
        dos::close(handle);
        return kt_FailDos(KtError::DosFile, start.code());
    }
    RestoreState& r = restore();
    take_volume(found, volume_directory, index.data(), handle, end.value, path, !sound);
    r.index_walked = sound ? 0 : 1;
    r.walked_unreadable = walked.unreadable;
    return 0;
}

bool KTOTHERSET() {
    return restore().refused_other_set != 0;
}
bool KTWALKED() {
    return restore().index_walked != 0;
}
int32_t KTUNREADAB() {
    return static_cast<int32_t>(restore().walked_unreadable);
}

int16_t KT_RVOLEND() {
    close_data_file();
    return 0;
}

int16_t KT_RREADHE(int16_t mode) {
    if (!initialised()) return kt_Fail(KtError::NotInitialised);
    BufferLock index{g_engine.voldir_buf, Contents::Modified};
    if (!index) return kt_Fail(KtError::VmLock);
    RestoreState& r = restore();
    if (mode == KtModeAbandon) {
        r.record_state = NextEntry;
        return 0;
    }
    if (r.record_state != RetryHeader) {
        const uint16_t at = g_engine.dir_offset;
        if (at < voldir::FirstEntry || at > voldir::Full) return kt_Fail(KtError::NotBackupDisk);
        const uint32_t entry = load_le24(index.data() + at);
        if (entry == IndexContinues) {
            ++g_engine.wanted_volume;
            return KtNextVolume;
        }
        if (entry == IndexEndOfSet) return KtEndOfSet;
        // An offset in the last place of the index has no marker after it.
        if (at + voldir::EntryBytes > voldir::Full) return kt_Fail(KtError::NotBackupDisk);
        r.record_offset = entry;
        g_engine.volume_bytes = entry;
        r.next_record = load_le24(index.data() + at + voldir::EntryBytes);
    }
    const RecordOutcome outcome = read_record(RetryHeader);
    if (outcome == RecordOutcome::Failed) return KtFailed;
    g_engine.dir_offset = static_cast<uint16_t>(g_engine.dir_offset + voldir::EntryBytes);
    if (outcome == RecordOutcome::Damaged) return KtFailed;
    if (g_engine.file.record[record::LogFlag] == 0) return KtStepDone;
    if (log_flag_in_place(g_engine.file.record, r.next_record)) return KtEndOfSet;
    std::memset(g_engine.file.record, 0, record::AreaBytes);
    return kt_Fail(KtError::NotBackupDisk);
}

int16_t KT_RLOGHEA(int16_t mode) {
    if (!initialised()) return kt_Fail(KtError::NotInitialised);
    BufferLock index{g_engine.voldir_buf, Contents::Modified};
    if (!index) return kt_Fail(KtError::VmLock);
    RestoreState& r = restore();
    if (mode == KtModeAbandon) {
        r.record_state = NextEntry;
        return 0;
    }
    if (r.record_state != RetryLast) {
        const uint16_t marker_at = find_index_marker(index.data());
        if (marker_at == 0) return kt_Fail(KtError::NotBackupDisk);
        if (r.record_state != RetryHeader) {
            if (marker_at == voldir::FirstEntry) {
                --g_engine.wanted_volume;
                return KtNextVolume;
            }
            r.record_offset = load_le24(index.data() + marker_at - voldir::EntryBytes);
            g_engine.volume_bytes = r.record_offset;
        }
        // The marker as it stands: a last record whose data go on to the next volume is read on.
        r.next_record = load_le24(index.data() + marker_at);
    }
    return read_record(RetryLast) == RecordOutcome::Read ? KtStepDone : KtFailed;
}
