// Formatting single tracks and whole disks with the engine's boot sector.
#include "engine/media/format.h"

#include <algorithm>
#include <cstring>

#include "engine/core/engine_state.h"
#include "engine/core/errors.h"
#include "engine/core/kt_api.h"
#include "engine/core/work_memory.h"
#include "engine/media/bios_status.h"
#include "engine/media/drive_dbt.h"
#include "engine/media/sector_io.h"
#include "platform/dos/dos.h"

namespace {

constexpr uint8_t StatusOk = static_cast<uint8_t>(bios::Status::Ok);
constexpr size_t AddressFieldBytes = 4;
constexpr uint8_t SectorSizeCode512 = 2;
constexpr uint16_t HeadCount = 2;
constexpr uint16_t RootEntriesPerSector = SectorBytes / fat12::entry::Bytes;
constexpr uint16_t BootSectorLsn = 0;
constexpr uint16_t FirstFatLsn = 1;
constexpr uint8_t FatFillByte = 0xFF;
// A disk made by the whole-disk formatter belongs to no backup set.
constexpr char NoNameLabel[] = "NO NAME    ";
static_assert(sizeof(NoNameLabel) - 1 == LabelNameLength);

bool track_on_disk(uint16_t cylinder, uint16_t head) {
    return cylinder <= g_engine.media.last_cylinder && head < HeadCount;
}

bool verify_on() {
    return g_engine.verify != FlagClear;
}

// A request for one track of the engine's drive, starting at sector.
bios::Registers track_request(bios::Service service, uint16_t cylinder, uint16_t head,
                              uint8_t sector, uint8_t count, uint8_t* buffer) {
    bios::Registers regs;
    regs.ah = static_cast<uint8_t>(service);
    regs.al = count;
    regs.ch = static_cast<uint8_t>(cylinder);
    regs.cl = sector;
    regs.dh = static_cast<uint8_t>(head);
    regs.dl = g_engine.drive;
    regs.es_bx = buffer;
    return regs;
}

// The system area of an empty file system: boot sector, both FAT copies from fat, and a root
// directory without entries. Result 0 or the status of the failing write.
uint8_t write_system_area(uint8_t* fat, uint8_t* sector, uint8_t* track) {
    const MediaRecord& media = g_engine.media;
    std::copy(g_engine.boot_sector.begin(), g_engine.boot_sector.end(), sector);
    std::memcpy(sector + boot::VolumeLabel, NoNameLabel, LabelNameLength);
    if (const uint8_t status = kt_SectorIo(bios::Service::Write, BootSectorLsn, 1, sector);
        status != StatusOk)
        return status;
    std::memcpy(track, fat, media.fat_bytes);
    for (uint16_t copy = 0; copy < 2; ++copy) {
        const uint16_t lsn = static_cast<uint16_t>(FirstFatLsn + copy * media.fat_sectors);
        if (const uint8_t status = kt_SectorIo(bios::Service::Write, lsn, media.fat_sectors, track);
            status != StatusOk)
            return status;
    }
    // Free entries are zeroed whole, not only their first byte: nothing of the FAT staged in
    // the same buffer is left for a disk checker to read as a deleted entry.
    std::memset(track, 0, media.root_bytes);
    return kt_SectorIo(bios::Service::Write, media.first_root_sector, media.root_sectors, track);
}

} // namespace

int16_t kt_FormatTrack(uint16_t cylinder, uint16_t head) {
    const uint16_t spt = g_engine.media.sectors_per_track();
    // A track off the disk would reach the BIOS cut to 8 bits and format another one.
    if (!track_on_disk(cylinder, head) || spt == 0) {
        kt_NoteBios(bios::Status::BadCommand);
        return kt_Number(KtError::DiskBios);
    }
    DmaBufferLock fields{g_engine.sector_buf};
    if (!fields) return kt_Number(KtError::VmLock);
    DbtScope table;
    for (uint16_t s = 1; s <= spt; ++s) {
        uint8_t* field = fields.data() + (s - 1) * AddressFieldBytes;
        field[0] = static_cast<uint8_t>(cylinder);
        field[1] = static_cast<uint8_t>(head);
        field[2] = static_cast<uint8_t>(s);
        field[3] = SectorSizeCode512;
    }
    // A format leaves the controller in an unknown state when it fails: always reset.
    const uint8_t status =
        kt_RequestWithRetries(track_request(bios::Service::Format, cylinder, head, 1,
                                            static_cast<uint8_t>(spt), fields.data()),
                              ResetAfterFailure::Always);
    if (status == StatusOk) return 0;
    kt_NoteBios(status);
    return kt_Number(kt_FormatError(status));
}

int16_t kt_VerifyNewTrack(uint16_t cylinder, uint16_t head) {
    const MediaRecord& media = g_engine.media;
    const uint16_t spt = media.sectors_per_track();
    if (!track_on_disk(cylinder, head) || spt == 0) {
        kt_NoteBios(bios::Status::BadCommand);
        return kt_Number(KtError::SystemArea);
    }
    DmaBufferLock track{g_engine.track_buf};
    DmaBufferLock sector{g_engine.sector_buf};
    BufferLock fat{g_engine.fat_buf, Contents::Modified};
    if (!track || !sector || !fat) return kt_Number(KtError::VmLock);
    DbtScope table;
    // A sound track verifies in one request; only a failing one is searched sector by sector.
    bios::Registers whole = track_request(bios::Service::Verify, cylinder, head, 1,
                                          static_cast<uint8_t>(spt), track.data());
    kt_BiosDisk(whole);
    if (whole.ah == StatusOk) return 0;
    const uint16_t last_system_lsn =
        static_cast<uint16_t>(2 * media.fat_sectors + media.root_entries() / RootEntriesPerSector);
    for (uint16_t s = 1; s <= spt; ++s) {
        const uint8_t status =
            kt_RequestWithRetries(track_request(bios::Service::Verify, cylinder, head,
                                                static_cast<uint8_t>(s), 1, sector.data()),
                                  ResetAfterFailure::WhenSet);
        if (status == StatusOk) continue;
        kt_NoteBios(status);
        if (kt_NewTrackOutcome(status) == NewTrackOutcome::NotReady)
            return kt_Number(KtError::NotReady);
        if (kt_ChsToLsn(head, cylinder, s) <= last_system_lsn)
            return kt_Number(KtError::SystemArea);
        kt_SetFatEntry(kt_ChsToCluster(head, cylinder, s), FatEntryBad, fat.data());
    }
    return 0;
}

int16_t KT_FORMATT(int16_t cylinder, int16_t head) {
    if (g_engine.initialised == FlagClear) return KtNotInitialised;
    DmaBufferLock fields{g_engine.sector_buf};
    if (!fields) return kt_Number(KtError::VmLock);
    const uint16_t track_cylinder = static_cast<uint16_t>(cylinder);
    const uint16_t track_head = static_cast<uint16_t>(head);
    // The volume writer keeps its position in cylinder and head; a format now would move it.
    // Refusals answer as a BIOS refuses a request it cannot carry out.
    if (g_engine.volume_begun != FlagClear || !track_on_disk(track_cylinder, track_head)) {
        kt_NoteBios(bios::Status::BadCommand);
        return kt_Number(KtError::DiskBios);
    }
    g_engine.cylinder = track_cylinder;
    g_engine.head = track_head;
    return kt_FormatTrack(track_cylinder, track_head);
}

int16_t KT_FMTDISK(int16_t start) {
    if (g_engine.initialised == FlagClear) return kt_Fail(KtError::NotInitialised);
    BufferLock fat{g_engine.fat_buf, Contents::Modified};
    DmaBufferLock sector{g_engine.sector_buf};
    DmaBufferLock track{g_engine.track_buf};
    if (!fat || !sector || !track) return kt_Fail(KtError::VmLock);
    if (g_engine.volume_begun != FlagClear)
        return kt_FailBios(KtError::DiskBios, bios::Status::BadCommand);

    FormatState& format = g_engine.format;
    const MediaRecord& media = g_engine.media;
    if (start == 1 ||
        (format.format_state != FormatTracks && format.format_state != FormatSystemArea)) {
        std::memset(fat.data(), 0, media.fat_bytes);
        fat.data()[0] = media.media_descriptor();
        fat.data()[1] = FatFillByte;
        fat.data()[2] = FatFillByte;
        format.format_cylinder = 0;
        format.format_head = 0;
        format.format_state = FormatTracks;
    }

    if (format.format_state == FormatSystemArea) {
        // A failed write keeps the state, so that the next call writes the system area again.
        if (write_system_area(fat.data(), sector.data(), track.data()) != StatusOk)
            return kt_Fail(KtError::DiskBios);
        dos::drive_parameter_block(static_cast<uint8_t>(g_engine.drive + 1));
        format.format_state = FormatIdle;
        return KtStepDone;
    }

    g_engine.cylinder = format.format_cylinder;
    g_engine.head = format.format_head;
    if (kt_FormatTrack(format.format_cylinder, format.format_head) != 0 ||
        (verify_on() && kt_VerifyNewTrack(format.format_cylinder, format.format_head) != 0)) {
        format.format_state = FormatTracks;
        return kt_Fail(KtError::DiskBios);
    }
    if (format.format_head != 0) ++format.format_cylinder;
    format.format_head = static_cast<uint16_t>(1 - format.format_head);
    const uint32_t tracks = (uint32_t{media.last_cylinder} + 1) * HeadCount;
    const uint32_t next = uint32_t{format.format_cylinder} * HeadCount + format.format_head;
    format.format_state = next < tracks ? FormatTracks : FormatSystemArea;
    return KtTrackFormatted;
}
