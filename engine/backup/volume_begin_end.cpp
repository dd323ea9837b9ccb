#include "engine/backup/volume_begin_end.h"

#include <algorithm>
#include <cstring>

#include "engine/backup/backup_stream.h"
#include "engine/backup/snapshot.h"
#include "engine/core/engine_state.h"
#include "engine/core/errors.h"
#include "engine/core/kt_api.h"
#include "engine/core/settings.h"
#include "engine/core/work_memory.h"
#include "engine/media/bios_status.h"
#include "engine/media/format.h"
#include "engine/media/sector_io.h"
#include "engine/media/volume_writer.h"
#include "platform/bytes.h"
#include "platform/dos/dos.h"
#include "platform/fat12/fat12_layout.h"

namespace {

// The buffers of a volume begin or end, locked by the caller for the whole call.
struct VolumeBuffers {
    uint8_t* voldir = nullptr; // the VolumeDirectory, voldir_buf
    uint8_t* fat = nullptr;    // one FAT copy, fat_buf
    uint8_t* sector = nullptr; // sector_buf
    uint8_t* track = nullptr;  // track_buf, also the staging area of the FATs and root directory
};

constexpr uint16_t BootSectorLsn = 0;
constexpr uint16_t FirstFatLsn = 1;
constexpr uint16_t DirectoryFileSectors = volume_files::DirectoryFileSectors;
constexpr uint32_t DirectoryFileBytes = voldir::Bytes;

namespace entry = fat12::entry;

// Boot sector fields read by the disk check.
constexpr size_t BootSectorsPerTrack = fat12::boot::ParameterBlock + bpb::SectorsPerTrack;
constexpr size_t IdentityDigits = set_label::IdentityDigits;
constexpr size_t VolumeDigitsInLabel = IdentityDigits; // characters 9-11 of the label
constexpr size_t FatHeaderBytes = 3;                   // media descriptor and two reserved entries

constexpr uint16_t LabelEntryOffset = volume_files::LabelEntry * entry::Bytes;
constexpr uint16_t DataFileEntryOffset = volume_files::DataFileEntry * entry::Bytes;
constexpr uint16_t DirectoryFileEntryOffset = volume_files::DirectoryFileEntry * entry::Bytes;

void put_volume_digits(uint8_t* at, uint16_t number) {
    at[0] = static_cast<uint8_t>('0' + number / 100);
    at[1] = static_cast<uint8_t>('0' + (number % 100) / 10);
    at[2] = static_cast<uint8_t>('0' + number % 10);
}

uint16_t read_volume_digits(const uint8_t* at) {
    // Not validated, as on the restore side: a disk with other bytes there gives some number.
    return static_cast<uint16_t>((at[0] - '0') * 100 + (at[1] - '0') * 10 + (at[2] - '0'));
}

const MediaRecord& media() {
    return g_engine.media;
}

uint16_t directory_lsn() {
    return kt_ChsToLsn(media().directory_head, media().directory_cylinder,
                       media().directory_sector);
}

// Whether the stream reached the disk's last track, which it shares with the directory file:
// every track before it is filled completely before the writer moves on.
bool stream_reaches_last_track() {
    const uint16_t last_track_lsn = kt_ChsToLsn(1, media().last_cylinder, 1);
    const uint32_t bytes_before =
        uint32_t{static_cast<uint16_t>(last_track_lsn - media().first_data_sector)} * SectorBytes;
    return g_engine.volume_bytes > bytes_before;
}

uint8_t write_boot_sector(const VolumeBuffers& buffers) {
    put_volume_digits(g_engine.boot_sector.data() + boot::VolumeLabel + VolumeDigitsInLabel,
                      g_engine.volume_number);
    std::copy(g_engine.boot_sector.begin(), g_engine.boot_sector.end(), buffers.sector);
    return kt_SectorIo(bios::Service::Write, BootSectorLsn, 1, buffers.sector);
}

uint8_t write_directory_file(const VolumeBuffers& buffers) {
    std::memcpy(buffers.track, buffers.voldir, voldir::Bytes);
    return kt_SectorIo(bios::Service::Write, directory_lsn(), DirectoryFileSectors, buffers.track);
}

// A FAT copy that holds nothing: every entry free after the header.
bool fat_is_blank(const uint8_t* fat) {
    return std::all_of(fat + FatHeaderBytes, fat + media().fat_bytes,
                       [](uint8_t byte) { return byte == 0; });
}

// A FAT area never written since the disk was formatted: every byte is the format fill byte.
bool fat_is_format_fill(const uint8_t* fat) {
    const uint8_t fill = media().disk_base_table[dbt::FillByte];
    return std::all_of(fat, fat + media().fat_bytes, [fill](uint8_t byte) { return byte == fill; });
}

// How the data check treats a disk whose boot sector is missing or unreadable: nothing on it
// declares a file system, so a FAT area that cannot be read counts as blank.
enum class BootSector : uint8_t { Declared, Undeclared };

int16_t check_fat_for_data(const VolumeBuffers& buffers, BootSector boot) {
    const uint8_t status =
        kt_SectorIo(bios::Service::Read, FirstFatLsn, media().fat_sectors, buffers.track);
    if (status != 0) {
        if (boot == BootSector::Declared) return static_cast<int16_t>(KtError::DiskBios);
        if (kt_NewDiskReadOutcome(status) == NewDiskRead::NotReady)
            return static_cast<int16_t>(KtError::NotReady);
        return 0;
    }
    if (fat_is_blank(buffers.track)) return 0;
    if (boot == BootSector::Undeclared && fat_is_format_fill(buffers.track)) return 0;
    return static_cast<int16_t>(KtError::DiskHasData);
}

// The four buffers of a volume begin or end, locked for the rest of the call. The directory
// and the FAT must survive until the volume is closed; the sector and track buffers are
// scratch.
class VolumeLocks {
  public:
    VolumeLocks()
        : voldir_(g_engine.voldir_buf, Contents::Modified),
          fat_(g_engine.fat_buf, Contents::Modified), sector_(g_engine.sector_buf),
          track_(g_engine.track_buf) {}
    explicit operator bool() const { return voldir_ && fat_ && sector_ && track_; }
    VolumeBuffers buffers() const {
        return {voldir_.data(), fat_.data(), sector_.data(), track_.data()};
    }

  private:
    BufferLock voldir_;
    BufferLock fat_;
    DmaBufferLock sector_;
    DmaBufferLock track_;
};

} // namespace

void kt_DataFileName(uint8_t* name) {
    char candidate[SetNameLength + 1];
    kt_DiskSetName(candidate);
    const uint8_t* disk_mark = g_engine.boot_sector.data() + boot::OemName;
    if (std::memcmp(candidate, disk_mark, entry::NameLength) == 0) {
        // Two entries of one name would hide the directory file from DOS. The set identity
        // names this set alone; its last digit gives way in the one case that the disk mark is
        // the same eight characters.
        std::memcpy(candidate, g_engine.set_label, IdentityDigits);
        if (std::memcmp(candidate, disk_mark, entry::NameLength) == 0)
            candidate[IdentityDigits - 1] = '_';
    }
    std::memcpy(name, candidate, entry::NameLength);
}

namespace {

// The checks on a disk offered as a new volume, in order: ready, not of this very set, formatted
// for the selected kind, and no data that the overwrite setting protects. Result 0 when the disk
// may be taken (format_volume is switched on when its boot sector cannot be read), otherwise
// the engine error number: 300, 302 (volume_number then names the disk's volume), 304, 306 or
// 206 (the DOS/BIOS error value holds the status).
int16_t check_new_disk(const VolumeBuffers& buffers) {
    const uint8_t status = kt_SectorIo(bios::Service::Read, BootSectorLsn, 1, buffers.sector);
    if (status != 0) {
        if (kt_NewDiskReadOutcome(status) == NewDiskRead::NotReady)
            return static_cast<int16_t>(KtError::NotReady);
        // An unreadable boot sector: the disk is formatted track by track as it is written.
        g_engine.format_volume = FlagSet;
        if (g_engine.overwrite == KtOverwriteAlways) return 0;
        return check_fat_for_data(buffers, BootSector::Undeclared);
    }
    const uint8_t* boot_sector = buffers.sector;
    if (std::memcmp(boot_sector + boot::VolumeLabel, g_engine.set_label, IdentityDigits) == 0) {
        g_engine.volume_number =
            read_volume_digits(boot_sector + boot::VolumeLabel + VolumeDigitsInLabel);
        return static_cast<int16_t>(KtError::SameSetDisk);
    }
    if (load_le16(boot_sector + fat12::boot::Signature) != fat12::boot::SignatureValue) {
        if (g_engine.overwrite == KtOverwriteAlways) return 0;
        return check_fat_for_data(buffers, BootSector::Undeclared);
    }
    if (load_le16(boot_sector + BootSectorsPerTrack) != media().sectors_per_track())
        return static_cast<int16_t>(KtError::WrongMediaType);
    if (g_engine.overwrite == KtOverwriteAlways) return 0;
    if (g_engine.overwrite == KtOverwriteOwnDisks &&
        std::memcmp(boot_sector + boot::OemName, g_engine.boot_sector.data() + boot::OemName,
                    DiskMarkLength) == 0)
        return 0;
    return check_fat_for_data(buffers, BootSector::Declared);
}

// Fills the FAT copy for a fresh volume: media descriptor, the two reserved entries and the
// directory file's chain in the last eight sectors; every other entry free.
void init_volume_fat(uint8_t* fat) {
    std::memset(fat, 0, media().fat_bytes);
    fat[0] = media().media_descriptor();
    fat[1] = 0xFF;
    fat[2] = 0xFF;
    const uint16_t last_cylinder = media().last_cylinder;
    const uint16_t last_sector = media().sectors_per_track();
    for (uint16_t s = media().directory_sector; s < last_sector;
         s = static_cast<uint16_t>(s + media().sectors_per_cluster())) {
        const uint16_t cluster = kt_ChsToCluster(1, last_cylinder, s);
        kt_SetFatEntry(cluster, static_cast<uint16_t>(cluster + 1), fat);
    }
    kt_SetFatEntry(kt_ChsToCluster(1, last_cylinder, last_sector), FatEntryEndOfChain, fat);
}

// Writes the FAT copy to both FAT areas through the track buffer. Result 0 or the BIOS status.
uint8_t write_fats(const VolumeBuffers& buffers) {
    const uint16_t sectors = media().fat_sectors;
    std::memcpy(buffers.track, buffers.fat, media().fat_bytes);
    if (const uint8_t status =
            kt_SectorIo(bios::Service::Write, FirstFatLsn, sectors, buffers.track);
        status != 0)
        return status;
    return kt_SectorIo(bios::Service::Write, static_cast<uint16_t>(FirstFatLsn + sectors), sectors,
                       buffers.track);
}

// Writes one 32-byte file entry at buffer + offset: the 8 name bytes, the volume number as
// extension, attribute 0, the DOS time and date of now, the first cluster and the size.
void make_dir_entry(uint8_t* buffer, uint16_t offset, const uint8_t* name, uint16_t first_cluster,
                    uint32_t size) {
    uint8_t* at = buffer + offset;
    std::memcpy(at + entry::Name, name, entry::NameLength);
    put_volume_digits(at + entry::Extension, g_engine.volume_number);
    at[entry::Attribute] = 0;
    std::memset(at + entry::Reserved, 0, entry::ReservedLength);
    store_le16(at + entry::Time, fat12::stamp::pack_time(dos::get_time()));
    store_le16(at + entry::Date, fat12::stamp::pack_date(dos::get_date()));
    store_le16(at + entry::FirstCluster, first_cluster);
    store_le32(at + entry::Size, size);
}

// Builds the root directory (label, data file, directory file) in the track buffer and writes
// it. Result 0 or the BIOS status.
uint8_t write_root_dir(const VolumeBuffers& buffers) {
    // Free entries are zero throughout, not only in their first byte, so the directory carries
    // nothing left over from the staging of the FATs.
    std::memset(buffers.track, 0, media().root_bytes);

    put_volume_digits(g_engine.label_entry + entry::Extension, g_engine.volume_number);
    std::memcpy(buffers.track + LabelEntryOffset, g_engine.label_entry, LabelEntryBytes);

    // A data file that received no byte owns no cluster, as DOS keeps empty files. Its size is
    // what reached the disk: a volume closed in the middle of a track (a cancelled run) leaves
    // the bytes of that track unwritten, and its FAT chain ends before them. A volume ended
    // as the stream expects has written every track, so nothing is pending then.
    const uint32_t pending =
        static_cast<uint32_t>(g_engine.writer.track_fill - g_engine.writer.track_data_start);
    const uint32_t on_disk = g_engine.volume_bytes - std::min(pending, g_engine.volume_bytes);
    uint8_t data_file_name[entry::NameLength];
    kt_DataFileName(data_file_name);
    const uint16_t data_cluster = on_disk > 0 ? FirstDataCluster : 0;
    make_dir_entry(buffers.track, DataFileEntryOffset, data_file_name, data_cluster, on_disk);

    const uint16_t directory_cluster = kt_ChsToCluster(
        media().directory_head, media().directory_cylinder, media().directory_sector);
    make_dir_entry(buffers.track, DirectoryFileEntryOffset,
                   g_engine.boot_sector.data() + boot::OemName, directory_cluster,
                   DirectoryFileBytes);

    return kt_SectorIo(bios::Service::Write, media().first_root_sector, media().root_sectors,
                       buffers.track);
}

// The FATs and the root directory. Result 0 or the BIOS status of the failing write.
uint8_t write_system_area(const VolumeBuffers& buffers) {
    if (const uint8_t status = write_fats(buffers); status != 0) return status;
    return write_root_dir(buffers);
}

// Where the system area runs on into track (0, 1), that track is formatted by the writer's
// first track; a volume that received no byte may never have had it formatted.
bool second_system_track_unused() {
    return media().data_cylinder == 0 && media().data_head == 1 && g_engine.volume_bytes == 0;
}

} // namespace

int16_t KT_BVOLBEG(int16_t skip_checks) {
    if (g_engine.initialised != FlagSet) return kt_Fail(KtError::NotInitialised);
    // Three digits name the volume in the label and both file extensions; a number outside them
    // would give names that DOS cannot open, so nothing is written for it.
    if (g_engine.wanted_volume < set_label::FirstVolume ||
        g_engine.wanted_volume > set_label::LastVolume)
        return kt_Fail(KtError::VolumeNumberRange);

    const VolumeLocks locks;
    if (!locks) return kt_Fail(KtError::VmLock);
    const VolumeBuffers buffers = locks.buffers();

    g_engine.format_volume = g_engine.always_format;
    if (skip_checks != KtSkipChecks) {
        if (const int16_t refused = check_new_disk(buffers); refused != 0)
            return kt_Fail(static_cast<KtError>(refused));
    }

    if (kt_SaveSnapshot() != 0) return kt_Fail(KtError::SnapshotSave);

    g_engine.cylinder = media().data_cylinder;
    g_engine.head = media().data_head;
    g_engine.start_sector = media().data_sector;
    g_engine.volume_number = g_engine.wanted_volume;
    g_engine.volume_bytes = 0;
    kt_BeginVolumeTracks();

    std::memset(buffers.voldir, voldir::Fill, voldir::Bytes);
    buffers.voldir[voldir::EncryptFlag] = g_engine.encrypt;
    std::memcpy(buffers.voldir + voldir::PasswordCheck, g_engine.password_check,
                PasswordCheckBytes);
    std::memcpy(buffers.voldir + voldir::FirstEntry, voldir::Continues, voldir::EntryBytes);
    g_engine.dir_offset = voldir::FirstEntry;

    if (g_engine.format_volume == FlagSet) {
        if (kt_FormatTrack(0, 0) != 0)
            return kt_Fail(kt_VolumeBeginError(static_cast<uint8_t>(g_engine.dos_error)));
    }
    if (const uint8_t status = write_boot_sector(buffers); status != 0)
        return kt_Fail(kt_VolumeBeginError(status));

    init_volume_fat(buffers.fat);
    // Only now may the stream fill the disk: after a failed begin it still finds the volume
    // full and asks for another disk.
    g_engine.volume_full = FlagClear;
    g_engine.volume_begun = FlagSet;
    return 0;
}

int16_t KT_BVOLEND() {
    if (g_engine.initialised != FlagSet) return kt_Fail(KtError::NotInitialised);

    const VolumeLocks locks;
    if (!locks) return kt_Fail(KtError::VmLock);
    const VolumeBuffers buffers = locks.buffers();

    if (const uint8_t status = write_directory_file(buffers); status != 0) {
        // An unformatted last track is formatted only when it holds no stream data: formatting
        // it would erase those bytes and leave a volume that looks complete but is not.
        if (status != static_cast<uint8_t>(bios::Status::AddressMarkNotFound) ||
            stream_reaches_last_track())
            return kt_Fail(KtError::DiskBios);
        if (kt_FormatTrack(media().last_cylinder, 1) != 0) return kt_Fail(KtError::DiskBios);
        if (write_directory_file(buffers) != 0) return kt_Fail(KtError::DiskBios);
    }
    if (const uint8_t status = write_system_area(buffers); status != 0) {
        if (status != static_cast<uint8_t>(bios::Status::AddressMarkNotFound) ||
            !second_system_track_unused())
            return kt_Fail(KtError::SystemArea);
        if (kt_FormatTrack(0, 1) != 0 || write_system_area(buffers) != 0)
            return kt_Fail(KtError::SystemArea);
    }

    // DOS must not answer from what it remembers of the disk that was in the drive before.
    dos::drive_parameter_block(static_cast<uint8_t>(g_engine.drive + 1));

    // A volume ended early because its index is full continues on the next volume, yet the
    // writer advanced the wanted number only if it filled the disk.
    const bool continues = size_t{g_engine.dir_offset} + voldir::EntryBytes <= voldir::Bytes &&
                           std::memcmp(buffers.voldir + g_engine.dir_offset, voldir::Continues,
                                       voldir::EntryBytes) == 0;
    if (continues && g_engine.wanted_volume == g_engine.volume_number)
        g_engine.wanted_volume = static_cast<uint16_t>(g_engine.wanted_volume + 1);

    g_engine.volume_begun = FlagClear;
    return 0;
}
