// INT 13h on in-memory disks: statuses, the Disk Base Table in force, drive parameters and the
// request log.
#include <gtest/gtest.h>

#include <vector>

#include "platform/bios/bios_disk.h"
#include "platform/machine.h"
#include "platform/media/medium_faulty.h"
#include "platform/memory_host.h"
#include "tests/support/machine_fixture.h"

namespace {

using bios::Service;
using bios::Status;
using media::DiskType;
using qvtest::FreshMachine;
using qvtest::int13;

// The disks here all use 512-byte sectors, so buffer sizes and byte offsets below are multiples of
// this one constant.
constexpr size_t Sector = media::SectorBytes;

// The BIOS returns its status in AH. Casting it to the enum lets the tests compare statuses by
// name; no range check is made, so a byte without an enumerator simply compares unequal.
Status status_of(const bios::Registers& regs) {
    return static_cast<Status>(regs.ah);
}

// Builds the buffer that a Format request takes: four bytes per sector, in the order cylinder,
// head, sector number, size code. Sectors are numbered from 1, so 18 sectors give 72 bytes. Tests
// patch single bytes of the result to give a sector an unusual id.
std::vector<uint8_t> address_fields(uint8_t cylinder, uint8_t head, uint8_t sectors) {
    std::vector<uint8_t> fields;
    for (uint8_t sector = 1; sector <= sectors; ++sector)
        fields.insert(fields.end(), {cylinder, head, sector, media::SectorSizeCode512});
    return fields;
}

TEST(BiosDisk, WriteThenReadRoundTripsAndReportsCount) {
    FreshMachine pc;
    std::vector<uint8_t> out(3 * Sector), in(3 * Sector, 0);
    // The bytes run 1, 8, 15 and so on, wrapping at 256. The data therefore matches neither the
    // zeroed input buffer nor the 0xF6 fill of the fresh disk, and the comparison below can only
    // pass if the write and the read both moved it.
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(i * 7 + 1);
    // The arguments after the service are drive, cylinder, head, first sector, count and buffer.
    // Sectors 16 to 18 are the last three of an 18-sector track, so the run ends exactly at the
    // track's end.
    const auto wrote = int13(Service::Write, 0, 5, 1, 16, 3, out.data());
    EXPECT_FALSE(wrote.carry);
    EXPECT_EQ(wrote.ah, 0);
    EXPECT_EQ(wrote.al, 3);
    const auto read = int13(Service::Read, 0, 5, 1, 16, 3, in.data());
    EXPECT_FALSE(read.carry);
    EXPECT_EQ(read.al, 3);
    EXPECT_EQ(in, out);
    // The neighbouring sectors are untouched by the write.
    std::vector<uint8_t> neighbour(Sector);
    // Sector 15 lies directly before the written run and must still hold the format fill.
    int13(Service::Read, 0, 5, 1, 15, 1, neighbour.data());
    EXPECT_EQ(neighbour, std::vector<uint8_t>(Sector, 0xF6));
}

// Each case sets up one situation and asks for one read of cylinder 0 head 0 (or the CHS given).
TEST(BiosDisk, StatusesOfFailingRequests) {
    // Several of these setups change nothing on the machine: for the out-of-range cylinder, sector
    // and drive cases the request values alone cause the failure. Only the first five are acted on
    // in the loop.
    enum class Setup {
        EmptyBay,
        NoDrive,
        BlankDisk,
        WriteProtected,
        BadSector,
        BeyondCylinders,
        SectorZero,
        BeyondTable,
        BadDriveNumber,
        CrossesTableEnd
    };
    const struct {
        const char* name;
        Setup setup;
        Service service;
        uint8_t drive, cylinder, sector, count;
        Status want;
        // Expected AL: the sectors completed before the request stopped. With sector 3 bad, a read
        // of sectors 1 to 4 reports 2, while a verify that starts at sector 3 reports 0.
        uint8_t want_done;
    } cases[] = {
        {"empty bay", Setup::EmptyBay, Service::Read, 0, 0, 1, 1, Status::NotReady, 0},
        {"no drive installed", Setup::NoDrive, Service::Read, 0, 0, 1, 1, Status::NotReady, 0},
        {"blank disk read", Setup::BlankDisk, Service::Read, 0, 0, 1, 1,
         Status::AddressMarkNotFound, 0},
        {"blank disk verify", Setup::BlankDisk, Service::Verify, 0, 0, 1, 1,
         Status::AddressMarkNotFound, 0},
        {"write-protected write", Setup::WriteProtected, Service::Write, 0, 0, 1, 1,
         Status::WriteProtected, 0},
        {"write-protected read", Setup::WriteProtected, Service::Read, 0, 0, 1, 1, Status::Ok, 1},
        {"bad sector mid-run", Setup::BadSector, Service::Read, 0, 0, 1, 4, Status::BadCrc, 2},
        {"bad sector verify", Setup::BadSector, Service::Verify, 0, 0, 3, 1, Status::BadCrc, 0},
        {"cylinder 80 of 1.44 MB", Setup::BeyondCylinders, Service::Read, 0, 80, 1, 1,
         Status::SectorNotFound, 0},
        {"sector 0", Setup::SectorZero, Service::Read, 0, 0, 0, 1, Status::SectorNotFound, 0},
        {"sector 19 of 18", Setup::BeyondTable, Service::Read, 0, 0, 19, 1, Status::SectorNotFound,
         0},
        {"run past sector 18", Setup::CrossesTableEnd, Service::Read, 0, 0, 17, 3,
         Status::SectorNotFound, 2},
        {"drive 2", Setup::BadDriveNumber, Service::Read, 2, 0, 1, 1, Status::BadCommand, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new machine per case keeps faults and statuses from leaking into the next one, and
        // lets the log check below expect exactly one entry.
        FreshMachine pc({.formatting = c.setup == Setup::BlankDisk ? media::Formatting::Blank
                                                                   : media::Formatting::Formatted});
        // An empty bay keeps its drive type and loses the medium; the next setup does the reverse.
        // Both must answer NotReady.
        if (c.setup == Setup::EmptyBay) pc.machine().bays[0].medium.reset();
        if (c.setup == Setup::NoDrive) pc.machine().bays[0].type = pc::DriveType::None;
        if (c.setup == Setup::WriteProtected)
            pc.medium().set_protection(media::Protection::WriteProtected);
        if (c.setup == Setup::BadSector) {
            // The wrapper takes ownership of the bay's medium, which leaves the bay empty until
            // the wrapper is mounted in its place.
            auto faulty =
                std::make_unique<media::FaultyMedium>(std::move(pc.machine().bays[0].medium));
            faulty->fail_sector(0, 0, 3);
            // The single request of this case must reach the bad sector and report BadCrc, so this
            // mount must not leave a disk change pending that would be reported first.
            pc.mount_quietly(0, std::move(faulty), pc::DriveType::Mb144);
        }
        std::vector<uint8_t> buffer(size_t{c.count} * Sector, 0x11);
        const auto regs =
            int13(c.service, c.drive, c.cylinder, 0, c.sector, c.count, buffer.data());
        EXPECT_EQ(status_of(regs), c.want);
        // Carry must be set exactly when the status is not Ok, including for runs that moved some
        // sectors before failing.
        EXPECT_EQ(regs.carry, c.want != Status::Ok);
        EXPECT_EQ(regs.al, c.want_done);
        // Requests refused early are logged too. The assertion stops the test before an empty log
        // would be indexed.
        ASSERT_EQ(pc.machine().bios_log.size(), 1u);
        EXPECT_EQ(pc.machine().bios_log[0].status, c.want);
        // Drive 2 has no bay, so indexing must be guarded. The local variable pc does not get in
        // the way here, because a name before :: is looked up only among namespaces and types.
        if (c.drive < pc::FloppyBays) {
            EXPECT_EQ(pc.machine().bays[c.drive].last_status, c.want);
        }
    }
}

TEST(BiosDisk, DiskChangedIsReportedOnceAfterInsertion) {
    // Starting without a disk makes the later insertion a real change, and gives the NotReady
    // answer to compare with.
    FreshMachine pc({.disk_in_drive = false});
    std::vector<uint8_t> buffer(Sector);
    EXPECT_EQ(status_of(int13(Service::Read, 0, 0, 0, 1, 1, buffer.data())), Status::NotReady);
    pc.machine().insert(0, media::make_memory_medium(DiskType::Mb144));
    // A reset does not clear the change line; only a request that reaches the disk does.
    EXPECT_EQ(status_of(int13(Service::Reset, 0, 0, 0, 0, 0, nullptr)), Status::Ok);
    // This verify is the first request to reach the new disk, so it fails and uses up the pending
    // change. The identical request after it succeeds, which is why callers have to retry.
    const auto changed = int13(Service::Verify, 0, 0, 0, 1, 1, buffer.data());
    EXPECT_EQ(status_of(changed), Status::DiskChanged);
    EXPECT_TRUE(changed.carry);
    EXPECT_EQ(status_of(int13(Service::Verify, 0, 0, 0, 1, 1, buffer.data())), Status::Ok);
    EXPECT_EQ(status_of(int13(Service::Read, 0, 0, 0, 1, 1, buffer.data())), Status::Ok);

    // Taking the disk out and putting one back raises it again, for that drive only.
    pc.machine().bays[1].medium = media::make_memory_medium(DiskType::Mb144);
    // Assigning the medium directly bypasses insert(), and clearing the flag gives drive 1 a known
    // quiet state. Its read below can then succeed only if the exchange in drive 0 left drive 1
    // alone.
    pc.machine().bays[1].change_pending = false;
    ASSERT_TRUE(pc.machine().eject(0).ok());
    pc.machine().insert(0, media::make_memory_medium(DiskType::Mb144));
    EXPECT_EQ(status_of(int13(Service::Read, 1, 0, 0, 1, 1, buffer.data())), Status::Ok);
    // Writes report the change as well, and the report again costs one failed request before the
    // repeat goes through.
    EXPECT_EQ(status_of(int13(Service::Write, 0, 0, 0, 1, 1, buffer.data())), Status::DiskChanged);
    EXPECT_EQ(status_of(int13(Service::Write, 0, 0, 0, 1, 1, buffer.data())), Status::Ok);
}

TEST(BiosDisk, FormatTakesSectorsAndFillFromTheInstalledTable) {
    FreshMachine pc({.formatting = media::Formatting::Blank});
    // A table for 9 sectors with the usual fill byte, as a 720 KB type would install.
    qvtest::install_disk_base_table(9, 0xF6);
    auto fields = address_fields(0, 0, 18); // the BIOS takes only as many as the table says
    // The request passes a count of 18 and 18 address fields, yet the installed table limits the
    // track to 9 sectors.
    const auto formatted = int13(Service::Format, 0, 0, 0, 1, 18, fields.data());
    // The unary plus promotes AH to int, so a failure message prints a number and not a character.
    ASSERT_FALSE(formatted.carry) << +formatted.ah;

    // Zeroed first, so that the 0xF6 bytes expected below must have come from the disk.
    std::vector<uint8_t> track(9 * Sector, 0);
    const auto read = int13(Service::Read, 0, 0, 0, 1, 9, track.data());
    ASSERT_FALSE(read.carry);
    EXPECT_EQ(track, std::vector<uint8_t>(9 * Sector, 0xF6));

    // Even with an 18-sector table back in place the track has only 9 sectors.
    qvtest::install_disk_base_table(18);
    std::vector<uint8_t> sector(Sector);
    // The track on head 0 has address marks, but none for sector 10, hence SectorNotFound. Head 1
    // has not been formatted yet and has no marks at all, so the next read gives
    // AddressMarkNotFound.
    EXPECT_EQ(status_of(int13(Service::Read, 0, 0, 0, 10, 1, sector.data())),
              Status::SectorNotFound);
    EXPECT_EQ(status_of(int13(Service::Read, 0, 0, 1, 1, 1, sector.data())),
              Status::AddressMarkNotFound);

    // Another fill byte in the table reaches the disk.
    qvtest::install_disk_base_table(18, 0xE5);
    auto second = address_fields(0, 1, 18);
    ASSERT_FALSE(int13(Service::Format, 0, 0, 1, 1, 18, second.data()).carry);
    // Sector 18 is the last one, so reading it shows that this format used the new sector count as
    // well as the new fill byte.
    int13(Service::Read, 0, 0, 1, 18, 1, sector.data());
    EXPECT_EQ(sector, std::vector<uint8_t>(Sector, 0xE5));
}

TEST(BiosDisk, ReadsBeyondTheTablesSectorsPerTrackFail) {
    FreshMachine pc; // an 18-sector disk
    // The table now claims fewer sectors than the disk holds, which separates the table's limit
    // from the medium's.
    qvtest::install_disk_base_table(9);
    std::vector<uint8_t> buffer(2 * Sector);
    // Sector 9 is within the table's limit and is transferred; sector 10 is not, so the run stops
    // with AL at 1. The read after it starts at sector 10 and fails although the disk has that
    // sector.
    const auto regs = int13(Service::Read, 0, 0, 0, 9, 2, buffer.data());
    EXPECT_EQ(status_of(regs), Status::SectorNotFound);
    EXPECT_EQ(regs.al, 1);
    EXPECT_EQ(status_of(int13(Service::Read, 0, 0, 0, 10, 1, buffer.data())),
              Status::SectorNotFound);
}

TEST(BiosDisk, FormatAddressFieldsGiveTheSectorIds) {
    FreshMachine pc({.formatting = media::Formatting::Blank});
    auto fields = address_fields(3, 1, 18);
    // Fields are four bytes long and the sector number is at offset 2, so the sixth field's number
    // is byte 4 * 5 + 2 = 22.
    fields[4 * 5 + 2] = 40; // the sixth field names sector 40 instead of 6
    ASSERT_FALSE(int13(Service::Format, 0, 3, 1, 1, 18, fields.data()).carry);
    std::vector<uint8_t> sector(Sector);
    // Sectors are found by the id written on the track and not by their position, so number 6 no
    // longer exists there. Its neighbour 7 is unaffected.
    EXPECT_EQ(status_of(int13(Service::Read, 0, 3, 1, 6, 1, sector.data())),
              Status::SectorNotFound);
    EXPECT_EQ(status_of(int13(Service::Read, 0, 3, 1, 7, 1, sector.data())), Status::Ok);
    // A field with the wrong cylinder does not answer on this cylinder.
    auto wrong = address_fields(9, 0, 18);
    // The head is positioned on cylinder 4 while the ids say cylinder 9. The format itself
    // succeeds; the mismatch only shows when a read looks for an id with cylinder 4.
    ASSERT_FALSE(int13(Service::Format, 0, 4, 0, 1, 18, wrong.data()).carry);
    EXPECT_EQ(status_of(int13(Service::Read, 0, 4, 0, 1, 1, sector.data())),
              Status::SectorNotFound);
}

TEST(BiosDisk, FormatOfProtectedOrMissingDisk) {
    FreshMachine pc;
    auto fields = address_fields(0, 0, 18);
    pc.medium().set_protection(media::Protection::WriteProtected);
    EXPECT_EQ(status_of(int13(Service::Format, 0, 0, 0, 1, 18, fields.data())),
              Status::WriteProtected);
    std::vector<uint8_t> sector(Sector, 0);
    // Write protection does not stop reads, so the first byte can be used to see whether the
    // refused format touched the track.
    int13(Service::Read, 0, 0, 0, 1, 1, sector.data());
    EXPECT_EQ(sector[0], 0xF6); // the track was not wiped
    pc.machine().bays[0].medium.reset();
    EXPECT_EQ(status_of(int13(Service::Format, 0, 0, 0, 1, 18, fields.data())), Status::NotReady);
}

TEST(BiosDisk, DriveParametersOfEachDriveType) {
    const struct {
        pc::DriveType type;
        // Expected registers: BL is the drive type code, CH the highest cylinder number counted
        // from 0, and CL the sectors per track. A 40-cylinder drive thus gives CH 39.
        uint8_t bl, ch, cl;
    } cases[] = {
        {pc::DriveType::Kb360, 1, 39, 9},  {pc::DriveType::Mb12, 2, 79, 15},
        {pc::DriveType::Kb720, 3, 79, 9},  {pc::DriveType::Mb144, 4, 79, 18},
        {pc::DriveType::Mb288, 6, 79, 36},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(+c.bl);
        FreshMachine pc;
        // Only bay 1 changes type. Bay 0 keeps its drive, so DL must come back as 2 whichever type
        // is being tested.
        pc.machine().bays[1].type = c.type;
        bios::Registers regs;
        regs.ah = static_cast<uint8_t>(Service::GetParameters);
        regs.dl = 1;
        // Calls the BIOS entry directly because this service answers in registers. The results
        // overwrite the inputs: DL goes in as the drive number and comes out as the number of
        // drives.
        bios::int13(regs);
        EXPECT_FALSE(regs.carry);
        EXPECT_EQ(regs.ah, 0);
        EXPECT_EQ(regs.bl, c.bl);
        EXPECT_EQ(regs.ch, c.ch);
        EXPECT_EQ(regs.cl, c.cl);
        // DH is the highest head number, so 1 means two sides.
        EXPECT_EQ(regs.dh, 1);
        EXPECT_EQ(regs.dl, 2); // two drives installed
    }
}

TEST(BiosDisk, DriveParametersWhenUnknownOrNotOffered) {
    FreshMachine pc;
    // This value is not among the types in the test above. It must be passed through in BL without
    // an error.
    pc.machine().bays[0].type = static_cast<pc::DriveType>(5);
    // With bay 1 empty of a drive, the count returned in DL drops to 1.
    pc.machine().bays[1].type = pc::DriveType::None;
    bios::Registers regs;
    regs.ah = static_cast<uint8_t>(Service::GetParameters);
    regs.dl = 0;
    bios::int13(regs);
    EXPECT_FALSE(regs.carry);
    EXPECT_EQ(regs.bl, 5);
    EXPECT_EQ(regs.dl, 1);

    // A machine can lack this service altogether; the request then fails like an unknown command,
    // with carry set.
    pc.machine().parameter_service = pc::ParameterService::Absent;
    bios::Registers old;
    old.ah = static_cast<uint8_t>(Service::GetParameters);
    bios::int13(old);
    EXPECT_TRUE(old.carry);
    EXPECT_EQ(status_of(old), Status::BadCommand);
}

TEST(BiosDisk, RefusesBufferCrossingDmaPage) {
    FreshMachine pc;
    const memhost::BlockRef block = memhost::allocate(64);
    ASSERT_NE(block, 0u);
    uint8_t* base = memhost::lock(block);
    ASSERT_NE(base, nullptr);
    // Distance from the block's start to the next 64 KiB line of physical memory. For a physical
    // address of 0x12340 it is 0x10000 - 0x2340 = 0xDCC0; a start exactly on a line gives a full
    // 0x10000, not 0.
    const uint32_t to_page_end = 0x10000 - memhost::physical_address(base) % 0x10000;
    // Guarantees that near_end, one sector short of the line, still lies inside the block.
    ASSERT_GE(to_page_end, 2 * Sector);
    uint8_t* near_end = base + to_page_end - Sector; // one sector before the 64 KiB line
    // Two sectors from here would straddle the line and are refused. One sector ends exactly on
    // it, which is allowed.
    EXPECT_EQ(status_of(int13(Service::Read, 0, 0, 0, 1, 2, near_end)), Status::DmaBoundary);
    EXPECT_EQ(status_of(int13(Service::Read, 0, 0, 0, 1, 1, near_end)), Status::Ok);
    memhost::unlock(block);
    memhost::release(block);
}

TEST(BiosDisk, LogRecordsEveryRequestInOrder) {
    FreshMachine pc;
    auto faulty = std::make_unique<media::FaultyMedium>(media::make_memory_medium(DiskType::Mb144));
    // The fault hits the second request only, counting from 1: the same read succeeds when
    // repeated after the reset.
    faulty->fail_request(2, Status::BadCrc);
    pc.mount_quietly(0, std::move(faulty), pc::DriveType::Mb144);
    std::vector<uint8_t> buffer(7 * Sector);
    int13(Service::Read, 0, 0, 0, 16, 3, buffer.data());
    int13(Service::Read, 0, 0, 1, 1, 7, buffer.data());
    int13(Service::Reset, 0, 0, 0, 0, 0, nullptr);
    int13(Service::Read, 0, 0, 1, 1, 7, buffer.data());
    // Entries give service, drive, cylinder, head, sector, count and status. The failed read and
    // the reset each have their own entry, so a retry shows up as a separate request.
    const std::vector<bios::Request> want = {
        {Service::Read, 0, 0, 0, 16, 3, Status::Ok},
        {Service::Read, 0, 0, 1, 1, 7, Status::BadCrc},
        {Service::Reset, 0, 0, 0, 0, 0, Status::Ok},
        {Service::Read, 0, 0, 1, 1, 7, Status::Ok},
    };
    const auto& log = pc.machine().bios_log;
    ASSERT_EQ(log.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log[i].service, want[i].service);
        EXPECT_EQ(log[i].cylinder, want[i].cylinder);
        EXPECT_EQ(log[i].head, want[i].head);
        EXPECT_EQ(log[i].sector, want[i].sector);
        EXPECT_EQ(log[i].count, want[i].count);
        EXPECT_EQ(log[i].status, want[i].status);
    }
}

TEST(BiosDisk, MachineStartsWithRomTableAndDosCopy) {
    FreshMachine pc;
    const auto& memory = pc.machine().memory;
    // Interrupt vector 0x1E is stored at 0x1E * 4 = 0x78 as offset then segment, low byte first.
    // The four bytes therefore read F000:EFC7, the address at which the machine starts with its
    // Disk Base Table.
    EXPECT_EQ(memory[0x1E * 4 + 0], 0xC7);
    EXPECT_EQ(memory[0x1E * 4 + 1], 0xEF);
    EXPECT_EQ(memory[0x1E * 4 + 2], 0x00);
    EXPECT_EQ(memory[0x1E * 4 + 3], 0xF0);
    // The ROM table and the copy in low memory must agree in these fields, so the same checks run
    // on both.
    for (uint32_t table : {pc::RomDiskBaseTable.linear(), lowmem::DosDiskBaseTable.linear()}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(memory[table + 4], 18);   // sectors per track
        EXPECT_EQ(memory[table + 8], 0xF6); // format fill byte
        EXPECT_EQ(memory[table + 3], 2);    // 512-byte sectors
    }
}

} // namespace
