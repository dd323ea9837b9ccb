// Drive detection, the engine's Disk Base Table and the motor.
#include "engine/media/drive_dbt.h"

#include "engine/core/engine_state.h"
#include "engine/core/kt_api.h"
#include "engine/core/work_memory.h"
#include "engine/media/sector_io.h"
#include "platform/dos/dos.h"
#include "platform/low_memory.h"

namespace {

// BIOS drive types (INT 13h AH=08h, BL) to disk type codes.
int16_t type_of_bios_drive(uint8_t bios_type) {
    switch (bios_type) {
    case 1:
        return 0; // 360 KB
    case 2:
        return 1; // 1.2 MB
    case 3:
        return 2; // 720 KB
    case 4:
        return 3; // 1.44 MB
    case 6:
        return 4; // 2.88 MB
    default:
        return KtDiskUnknown;
    }
}

// DOS device types (get device parameters, byte 1) to disk type codes.
int16_t type_of_dos_device(uint8_t device_type) {
    switch (device_type) {
    case 0:
        return 0; // 320/360 KB
    case 1:
        return 1; // 1.2 MB
    case 2:
        return 2; // 720 KB
    case 7:
        return 3; // 1.44 MB
    case 9:
        return 4; // 2.88 MB
    default:
        return KtDiskUnknown;
    }
}

constexpr uint16_t DeviceParameterBytes = 512;
constexpr size_t DeviceTypeOffset = 1;

// Asks DOS when the BIOS has no drive parameter service.
int16_t type_from_dos(uint8_t drive) {
    const uint16_t handle = kt_MemAlloc(DeviceParameterBytes);
    if (handle == MemHandleNone) return KtDiskUnknown;
    int16_t type = KtDiskUnknown;
    if (uint8_t* block = kt_MemLock(handle)) {
        const dos::Result result =
            dos::get_device_parameters(static_cast<uint8_t>(drive + 1), block);
        if (result.ok()) type = type_of_dos_device(block[DeviceTypeOffset]);
        kt_MemUnlock(handle, false);
    }
    kt_MemFree(handle);
    return type;
}

// Byte i of the table area DOS keeps at 0000:0522.
FarPtr dos_table_byte(size_t i) {
    return {lowmem::DosDiskBaseTable.segment,
            static_cast<uint16_t>(lowmem::DosDiskBaseTable.offset + i)};
}

constexpr uint32_t StoppedClockReads = uint32_t{1} << 26;
constexpr uint8_t MotorSpinUpTicks = 5;
constexpr uint8_t MotorOffAfterSpinUp = 0x24; // 36 ticks, about 2 seconds
constexpr uint8_t MotorEnableDriveA = 0x10;
constexpr uint8_t ControllerEnabled = 0x04; // not in reset
constexpr uint8_t DmaAndInterrupts = 0x08;

} // namespace

int16_t KTDRIVETYP(int16_t drive) {
    // A number above 1 would ask the BIOS about a hard disk.
    if (static_cast<uint16_t>(drive) >= DriveCount) return KtDiskUnknown;
    bios::Registers regs;
    regs.ah = static_cast<uint8_t>(bios::Service::GetParameters);
    regs.dl = static_cast<uint8_t>(drive);
    regs.dh = 0;
    kt_BiosDisk(regs);
    if (!regs.carry) return type_of_bios_drive(regs.bl);
    return type_from_dos(static_cast<uint8_t>(drive));
}

int16_t kt_InstallDbt() {
    if (g_engine.dbt_depth == 0) {
        g_engine.saved_int1e = dos::get_vector(lowmem::DiskBaseTableVector);
        for (size_t i = 0; i < dbt::Size; ++i)
            g_engine.saved_dbt[i] = lowmem::peek8(dos_table_byte(i));
        dos::set_vector(lowmem::DiskBaseTableVector, lowmem::DosDiskBaseTable);
    }
    // A nested install only counts: the saved table must stay DOS's own.
    if (g_engine.dbt_depth < UINT8_MAX) ++g_engine.dbt_depth;
    for (size_t i = 0; i < dbt::Size; ++i)
        lowmem::poke8(dos_table_byte(i), g_engine.media.disk_base_table[i]);
    return 0;
}

void kt_RestoreDbt() {
    if (g_engine.dbt_depth == 0) return;
    if (--g_engine.dbt_depth != 0) return;
    for (size_t i = 0; i < dbt::Size; ++i)
        lowmem::poke8(dos_table_byte(i), g_engine.saved_dbt[i]);
    dos::set_vector(lowmem::DiskBaseTableVector, g_engine.saved_int1e);
}

void kt_MotorOn() {
    lowmem::poke8(lowmem::MotorOffCounter, MotorOffAfterSpinUp);
    const uint8_t drive = g_engine.drive;
    const uint8_t value = static_cast<uint8_t>((MotorEnableDriveA << drive) | drive |
                                               ControllerEnabled | DmaAndInterrupts);
    ports::out8(ports::FloppyDigitalOutput, value);
    kt_WaitTicks(MotorSpinUpTicks);
}

void kt_WaitTicks(uint16_t ticks) {
    for (uint16_t i = 0; i < ticks; ++i) {
        const uint16_t seen = lowmem::peek16(lowmem::TickCount);
        // A clock that has stopped must not hang the engine: give up long after any real tick.
        for (uint32_t reads = 0; reads < StoppedClockReads; ++reads)
            if (lowmem::peek16(lowmem::TickCount) != seen) break;
    }
}
