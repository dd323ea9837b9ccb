// The INT 13h gateway, runs of logical sectors with retries, address conversions and the
// FAT12 entry store.
#include "engine/media/sector_io.h"

#include "engine/core/engine_state.h"
#include "engine/core/errors.h"
#include "engine/media/drive_dbt.h"
#include "platform/bytes.h"

namespace {

constexpr uint8_t StatusOk = static_cast<uint8_t>(bios::Status::Ok);
constexpr uint8_t CylinderLowMask = 0xFF;

uint16_t sectors_per_track() {
    return g_engine.media.sectors_per_track();
}
uint16_t heads() {
    return g_engine.media.heads();
}

// First data sector as the parameter block gives it: boot sector, two FATs, root directory.
uint16_t first_data_sector() {
    return static_cast<uint16_t>(1 + 2 * g_engine.media.fat_sectors + g_engine.media.root_sectors);
}

} // namespace

void kt_BiosDisk(bios::Registers& regs) {
    regs.carry = false;
    bios::int13(regs);
}

void kt_ResetDiskSystem() {
    bios::Registers reset;
    reset.ah = static_cast<uint8_t>(bios::Service::Reset);
    reset.dl = g_engine.drive;
    kt_BiosDisk(reset);
}

uint8_t kt_RequestWithRetries(const bios::Registers& request, ResetAfterFailure reset) {
    const uint16_t attempts = g_engine.io_attempts == 0 ? 1 : g_engine.io_attempts;
    uint8_t status = StatusOk;
    for (uint16_t attempt = 0; attempt < attempts; ++attempt) {
        bios::Registers regs = request;
        kt_BiosDisk(regs);
        status = regs.ah;
        if (status == StatusOk) return StatusOk;
        // A drive whose motor is still spinning up, or whose head is off track, often fails
        // once; the reset recalibrates it before the next try.
        if (reset == ResetAfterFailure::Always || g_engine.reset_on_error != FlagClear)
            kt_ResetDiskSystem();
    }
    return status;
}

namespace {

// One request of a run.
uint8_t transfer_request(bios::Service command, const Chs& at, uint8_t count, uint8_t* buffer) {
    bios::Registers regs;
    regs.ah = static_cast<uint8_t>(command);
    regs.al = count;
    regs.ch = static_cast<uint8_t>(at.cylinder & CylinderLowMask);
    regs.cl = static_cast<uint8_t>(at.sector);
    regs.dh = static_cast<uint8_t>(at.head);
    regs.dl = g_engine.drive;
    regs.es_bx = buffer;
    return kt_RequestWithRetries(regs, ResetAfterFailure::WhenSet);
}

} // namespace

uint8_t kt_SectorIo(bios::Service command, uint16_t lsn, uint16_t count, uint8_t* buffer) {
    if (count == 0) return StatusOk;
    const uint16_t spt = sectors_per_track();
    if (spt == 0 || heads() == 0) {
        // No disk kind selected: there is no geometry to address a sector with.
        kt_NoteBios(bios::Status::BadCommand);
        return static_cast<uint8_t>(bios::Status::BadCommand);
    }
    DbtScope table;
    Chs at;
    kt_LsnToChs(lsn, at);
    uint16_t run = static_cast<uint16_t>(spt - at.sector + 1);
    if (run > count) run = count;
    uint32_t done = 0;
    while (count > 0) {
        // A cylinder past the disk would reach the BIOS cut to 8 bits and land on another track.
        uint8_t status = at.cylinder > g_engine.media.last_cylinder
                             ? static_cast<uint8_t>(bios::Status::SectorNotFound)
                             : transfer_request(command, at, static_cast<uint8_t>(run),
                                                buffer + done * SectorBytes);
        if (status != StatusOk) {
            kt_NoteBios(status);
            return status;
        }
        lsn = static_cast<uint16_t>(lsn + run);
        done += run;
        count = static_cast<uint16_t>(count - run);
        kt_LsnToChs(lsn, at);
        run = static_cast<uint16_t>(spt - at.sector + 1);
        if (run > count) run = count;
    }
    return StatusOk;
}

void kt_LsnToChs(uint16_t lsn, Chs& chs) {
    const uint16_t spt = sectors_per_track();
    const uint16_t head_count = heads();
    if (spt == 0 || head_count == 0) {
        chs = Chs{};
        return;
    }
    chs.sector = static_cast<uint16_t>(lsn % spt + 1);
    chs.head = static_cast<uint16_t>((lsn / spt) % head_count);
    chs.cylinder = static_cast<uint16_t>(lsn / (spt * head_count));
}

uint16_t kt_ChsToLsn(uint16_t head, uint16_t cylinder, uint16_t sector) {
    const uint32_t spt = sectors_per_track();
    return static_cast<uint16_t>(cylinder * spt * heads() + head * spt + sector - 1);
}

uint16_t kt_ChsToCluster(uint16_t head, uint16_t cylinder, uint16_t sector) {
    const uint16_t lsn = kt_ChsToLsn(head, cylinder, sector);
    const uint16_t first = first_data_sector();
    const uint8_t cluster_sectors = g_engine.media.sectors_per_cluster();
    // Below the data area there is no cluster; the subtraction would wrap to a huge number.
    if (lsn < first || cluster_sectors == 0) return 0;
    return static_cast<uint16_t>((lsn - first) / cluster_sectors + FirstDataCluster);
}

uint16_t kt_LastCluster() {
    const uint16_t total = g_engine.media.total_sectors();
    const uint16_t first = first_data_sector();
    const uint8_t cluster_sectors = g_engine.media.sectors_per_cluster();
    if (total <= first || cluster_sectors == 0) return 0;
    return static_cast<uint16_t>((total - first) / cluster_sectors + FirstDataCluster - 1);
}

namespace {

// Whether a cluster's entry is part of this disk's FAT.
bool entry_in_fat(uint16_t cluster) {
    if (cluster < FirstDataCluster || cluster > kt_LastCluster()) return false;
    return fat12::entry_offset(cluster) + 1 < g_engine.media.fat_bytes;
}

} // namespace

void kt_SetFatEntry(uint16_t cluster, uint16_t value, uint8_t* fat) {
    if (fat == nullptr || !entry_in_fat(cluster)) return;
    fat12::set_entry(fat, cluster, value);
}

uint16_t kt_GetFatEntry(uint16_t cluster, const uint8_t* fat) {
    if (fat == nullptr || !entry_in_fat(cluster)) return 0;
    return fat12::get_entry(fat, cluster);
}
