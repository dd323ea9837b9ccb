/*
 * Builds an emulated PC, makes it the current machine and puts a disk in its first bay if asked.
 * The free functions below take no machine argument and act on whichever one is current, so a
 * FreshMachine has to be alive when they are called. The destructor withdraws its machine only if
 * it is still the current one.
 */
#include "tests/support/machine_fixture.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/bytes.h"
#include "platform/low_memory.h"

namespace qvtest {
namespace {
constexpr FarPtr TestDiskBaseTable{0x0050, 0x0100}; // free memory above the BIOS data area
// Byte offsets within the disk base table.
constexpr size_t DbtSectorsPerTrack = 4;
constexpr size_t DbtFillByte = 8;
} // namespace

pc::DriveType drive_type_of(media::DiskType type) {
    switch (type) {
    case media::DiskType::Kb360:
        return pc::DriveType::Kb360;
    case media::DiskType::Mb12:
        return pc::DriveType::Mb12;
    case media::DiskType::Kb720:
        return pc::DriveType::Kb720;
    case media::DiskType::Mb144:
        return pc::DriveType::Mb144;
    case media::DiskType::Mb288:
        return pc::DriveType::Mb288;
    }
    // Reached only by a value outside the cases above.
    return pc::DriveType::None;
}

FreshMachine::FreshMachine(MachineOptions options) : machine_(std::make_unique<pc::Machine>()) {
    std::unique_ptr<pc::ManualClock> clock;
    if (options.clock == ClockKind::Advancing)
        clock = std::make_unique<pc::AdvancingClock>();
    else
        clock = std::make_unique<pc::ManualClock>();
    // Taken before the move, which empties the local pointer; the machine owns the clock from then
    // on.
    clock_ = clock.get();
    machine_->set_clock(std::move(clock));
    pc::set_current(machine_.get());
    // All bays get the drive type, though only bay 0 can receive a disk here.
    const pc::DriveType type = drive_type_of(options.disk_type);
    for (auto& bay : machine_->bays)
        bay.type = type;
    if (options.disk_in_drive)
        mount_quietly(0, media::make_memory_medium(options.disk_type, options.formatting), type);
    else
        machine_->bays[0].change_pending = false;
}

FreshMachine::~FreshMachine() {
    if (&pc::current() == machine_.get()) pc::set_current(nullptr);
}

// The failure is recorded first and then thrown, as there is no medium to return a reference to. A
// bay number out of range, negative ones included, throws from at() instead.
media::Medium& FreshMachine::medium(int bay) {
    auto& medium = machine_->bays.at(static_cast<size_t>(bay)).medium;
    if (!medium) {
        ADD_FAILURE() << "no medium in bay " << bay;
        throw std::runtime_error("no medium");
    }
    return *medium;
}

void FreshMachine::mount_quietly(int bay, std::unique_ptr<media::Medium> medium,
                                 pc::DriveType type) {
    auto& slot = machine_->bays.at(static_cast<size_t>(bay));
    slot.type = type;
    slot.medium = std::move(medium);
    slot.change_pending = false;
}

// By INT 13h convention the top two bits of CL extend the cylinder, so a plain sector number of 1
// to 63 reaches cylinders 0 to 255.
bios::Registers int13(bios::Service service, uint8_t drive, uint8_t cylinder, uint8_t head,
                      uint8_t sector, uint8_t count, uint8_t* buffer) {
    bios::Registers regs;
    regs.ah = static_cast<uint8_t>(service);
    regs.al = count;
    regs.ch = cylinder;
    regs.cl = sector;
    regs.dh = head;
    regs.dl = drive;
    regs.es_bx = buffer;
    bios::int13(regs);
    return regs;
}

// The ROM table is copied whole before two bytes are patched, so the other parameters keep their
// ROM values and the ROM table itself is untouched.
FarPtr install_disk_base_table(uint8_t sectors_per_track, uint8_t fill) {
    pc::Machine& machine = pc::current();
    for (size_t i = 0; i < pc::DiskBaseTableBytes; ++i)
        machine.memory[TestDiskBaseTable.linear() + i] =
            machine.memory[pc::RomDiskBaseTable.linear() + i];
    machine.memory[TestDiskBaseTable.linear() + DbtSectorsPerTrack] = sectors_per_track;
    machine.memory[TestDiskBaseTable.linear() + DbtFillByte] = fill;
    // Each vector takes four bytes, offset word first and then segment: INT 1Eh lies at 1Eh * 4 =
    // 78h.
    uint8_t* vector = &machine.memory[uint32_t{lowmem::DiskBaseTableVector} * 4];
    store_le16(vector, TestDiskBaseTable.offset);
    store_le16(vector + 2, TestDiskBaseTable.segment);
    return TestDiskBaseTable;
}

} // namespace qvtest
