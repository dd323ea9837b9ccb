// Drive detection, installing and restoring the Disk Base Table, and the motor.
#include <gtest/gtest.h>

#include <array>

#include "engine/core/engine_state.h"
#include "engine/core/kt_api.h"
#include "engine/media/drive_dbt.h"
#include "engine/media/sector_io.h"
#include "platform/dos/dos.h"
#include "platform/low_memory.h"
#include "platform/machine.h"
#include "tests/support/engine_fixture.h"

namespace {

using DbtBytes = std::array<uint8_t, dbt::Size>;

DbtBytes dos_table() {
    DbtBytes bytes{};
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = lowmem::peek8({lowmem::DosDiskBaseTable.segment,
                                  static_cast<uint16_t>(lowmem::DosDiskBaseTable.offset + i)});
    return bytes;
}

// Overwrites the table in low memory but leaves the vector alone, so a test can set the two
// independently.
void set_dos_table(const DbtBytes& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i)
        lowmem::poke8({lowmem::DosDiskBaseTable.segment,
                       static_cast<uint16_t>(lowmem::DosDiskBaseTable.offset + i)},
                      bytes[i]);
}

FarPtr disk_base_vector() {
    return dos::get_vector(lowmem::DiskBaseTableVector);
}

class DriveType : public EngineFixture {};

// Types 0 to 4 are the known drives and 5 means unknown or none. Drive 1 is asked here, and drive
// 0 in the DOS test below.
TEST_F(DriveType, FromTheBiosDriveParameters) {
    const struct {
        pc::DriveType bios;
        int16_t want;
    } cases[] = {
        {pc::DriveType::Kb360, 0},          {pc::DriveType::Mb12, 1},  {pc::DriveType::Kb720, 2},
        {pc::DriveType::Mb144, 3},          {pc::DriveType::Mb288, 4}, {pc::DriveType::None, 5},
        {static_cast<pc::DriveType>(5), 5}, // not 2.88 MB: the BIOS numbers that one 6
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "BIOS type " << +static_cast<uint8_t>(c.bios));
        machine().bays[1].type = c.bios;
        EXPECT_EQ(KTDRIVETYP(1), c.want);
    }
}

TEST_F(DriveType, FromDosWhenTheBiosHasNoParameterService) {
    // With this service gone the same answers must come by way of DOS.
    machine().parameter_service = pc::ParameterService::Absent;
    const struct {
        pc::DriveType bay;
        int16_t want;
    } cases[] = {
        {pc::DriveType::Kb360, 0}, {pc::DriveType::Mb12, 1},  {pc::DriveType::Kb720, 2},
        {pc::DriveType::Mb144, 3}, {pc::DriveType::Mb288, 4}, {pc::DriveType::None, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "bay type " << +static_cast<uint8_t>(c.bay));
        machine().bays[0].type = c.bay;
        EXPECT_EQ(KTDRIVETYP(0), c.want);
    }
}

TEST_F(DriveType, DriveNumbersAboveOneAreUnknownWithoutAskingTheBios) {
    for (const int16_t drive : {2, 0x80, -1}) {
        SCOPED_TRACE(drive);
        EXPECT_EQ(KTDRIVETYP(drive), 5);
    }
    // An empty log shows that the number alone was enough to refuse the drive.
    EXPECT_TRUE(machine().bios_log.empty());
}

class DiskBaseTable : public EngineFixture {
  protected:
    // Gives DOS a state that differs from the installed one in both parts: the table has 9 sectors
    // per track where 1.44 MB has 18, and the vector points away from the low-memory table. A
    // restore that forgets either part is therefore noticed.
    void SetUp() override {
        EngineFixture::SetUp();
        g_engine.media = kMediaTable[3];
        set_dos_table(kDosTable);
        dos::set_vector(lowmem::DiskBaseTableVector, kDosVector);
    }
    static constexpr DbtBytes kDosTable = {0xAF, 0x02, 0x25, 0x02, 0x09, 0x2A,
                                           0xFF, 0x50, 0xE5, 0x0F, 0x08};
    static constexpr FarPtr kDosVector{0x0070, 0x01A3};
};

TEST_F(DiskBaseTable, InstallPointsTheVectorAtTheTypesTableAndRestorePutsDosBack) {
    EXPECT_EQ(kt_InstallDbt(), 0);
    EXPECT_EQ(disk_base_vector(), lowmem::DosDiskBaseTable);
    // Byte 4 of the table, where kDosTable holds 0x09.
    EXPECT_EQ(lowmem::peek8({0x0000, 0x0526}), 0x12); // sectors per track of 1.44 MB
    EXPECT_EQ(dos_table(), kMediaTable[3].disk_base_table);
    kt_RestoreDbt();
    EXPECT_EQ(disk_base_vector(), kDosVector);
    EXPECT_EQ(dos_table(), kDosTable);
}

// The inner install finds the engine's own table in low memory. If it saved that as DOS's, the
// final restore would bring back the wrong bytes, which the checks after the outer restore would
// catch.
TEST_F(DiskBaseTable, NestedInstallsKeepDosTable) {
    kt_InstallDbt();
    {
        // Installs here and restores when the block ends.
        DbtScope inner; // a routine that installs the table while its caller holds it
        EXPECT_EQ(disk_base_vector(), lowmem::DosDiskBaseTable);
    }
    // The inner restore must not put DOS's table back under the outer holder.
    EXPECT_EQ(disk_base_vector(), lowmem::DosDiskBaseTable);
    EXPECT_EQ(lowmem::peek8({0x0000, 0x0526}), 0x12);
    kt_RestoreDbt();
    EXPECT_EQ(disk_base_vector(), kDosVector);
    EXPECT_EQ(dos_table(), kDosTable);
    // A stray restore changes nothing.
    kt_RestoreDbt();
    // DOS's table and vector are already back, so a restore without an install must leave both as
    // they are.
    EXPECT_EQ(disk_base_vector(), kDosVector);
    EXPECT_EQ(dos_table(), kDosTable);
}

class Motor : public EngineFixture {
  protected:
    // The motor and tick waits end only when the tick count moves, and nothing in these tests
    // advances it by hand, so the clock has to run by itself.
    qvtest::MachineOptions machine_options() const override {
        return {.clock = qvtest::ClockKind::Advancing};
    }
};

TEST_F(Motor, SwitchesTheDrivesMotorOnAndWaits) {
    const struct {
        uint8_t drive;
        // The expected register value is 0x0C, plus the drive number, plus the drive's motor bit,
        // 0x10 shifted left by the drive. Drive 1 gives 0x0C + 0x01 + 0x20 = 0x2D.
        uint8_t want;
    } cases[] = {{0, 0x1C}, {1, 0x2D}};
    for (const auto& c : cases) {
        SCOPED_TRACE(+c.drive);
        // kt_MotorOn takes no argument and works on the engine's current drive.
        g_engine.drive = c.drive;
        // Cleared so that the 0x24 found afterwards, 36 ticks or about two seconds, must come from
        // the call.
        lowmem::poke8(lowmem::MotorOffCounter, 0);
        const uint32_t before = lowmem::peek32(lowmem::TickCount);
        kt_MotorOn();
        EXPECT_EQ(machine().digital_output, c.want);
        EXPECT_EQ(lowmem::peek8(lowmem::MotorOffCounter), 0x24);
        // A lower bound, since the clock may move on between the end of the wait and this read.
        EXPECT_GE(lowmem::peek32(lowmem::TickCount) - before, 5u);
    }
}

// A wait can begin partway through a tick, so it is measured in changes of the tick count, not in
// full tick lengths. The count must have risen by at least the number asked for.
TEST_F(Motor, WaitTicksSeesThatManyTickEdges) {
    for (const uint16_t ticks : {3, 7}) {
        SCOPED_TRACE(ticks);
        const uint32_t before = lowmem::peek32(lowmem::TickCount);
        kt_WaitTicks(ticks);
        const uint32_t elapsed = lowmem::peek32(lowmem::TickCount) - before;
        EXPECT_GE(elapsed, ticks);
    }
}

} // namespace
