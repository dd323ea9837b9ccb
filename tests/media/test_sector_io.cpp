// Runs of sectors through the BIOS with retries, address conversions and FAT12 entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "engine/core/engine_state.h"
#include "engine/core/kt_api.h"
#include "engine/media/bios_status.h"
#include "engine/media/drive_dbt.h"
#include "engine/media/sector_io.h"
#include "platform/dos/dos.h"
#include "platform/low_memory.h"
#include "platform/machine.h"
#include "platform/media/medium_faulty.h"
#include "tests/support/engine_fixture.h"

// Lets failures print a disk address.
static std::ostream& operator<<(std::ostream& out, const Chs& chs) {
    // Stands outside the unnamed namespace so that gtest, which looks in the namespace of the
    // printed type, finds it.
    return out << "{head " << chs.head << ", cylinder " << chs.cylinder << ", sector " << chs.sector
               << "}";
}

namespace {

using bios::Service;
using bios::Status;

class SectorIo : public EngineFixture {
  protected:
    // Mounts a formatted 1.44 MB disk behind a fault injector, then initialises the engine for the
    // same type: 3 is its index in kMediaTable. faulty_ is borrowed, since the drive owns the
    // medium. The log is cleared last, so start-up requests don't count.
    void SetUp() override {
        EngineFixture::SetUp();
        auto faulty = std::make_unique<media::FaultyMedium>(
            media::make_memory_medium(media::DiskType::Mb144));
        faulty_ = faulty.get();
        fresh().mount_quietly(0, std::move(faulty), pc::DriveType::Mb144);
        ASSERT_EQ(init_engine(3), 0);
        machine().bios_log.clear();
    }
    // Changes the geometry the engine calculates with, not the mounted disk, which stays 1.44 MB.
    // Good for address and FAT arithmetic, not for transfers.
    void select_media(uint8_t type) { g_engine.media = kMediaTable[type]; }
    static Chs lsn_to_chs(uint16_t lsn) {
        Chs chs;
        kt_LsnToChs(lsn, chs);
        return chs;
    }
    // The requests other than resets, in order.
    std::vector<bios::Request> transfers() const {
        // Taken as a copy, so a later clearing of the log does not affect it.
        std::vector<bios::Request> found;
        for (const bios::Request& r : pc::current().bios_log)
            if (r.service != Service::Reset) found.push_back(r);
        return found;
    }
    media::FaultyMedium* faulty_ = nullptr;
};

TEST_F(SectorIo, LsnToChs) {
    // Expected addresses are written head, cylinder, sector. LSN 12 on 360 KB: 12 / 9 is track 1,
    // remainder 3, so head 1, cylinder 0, sector 4, because sectors count from 1.
    const struct {
        uint8_t type;
        uint16_t lsn;
        Chs want;
    } cases[] = {
        {3, 2879, {1, 79, 18}}, {0, 12, {1, 0, 4}},     {3, 15, {0, 0, 16}}, {3, 0, {0, 0, 1}},
        {4, 5759, {1, 79, 36}}, {1, 2399, {1, 79, 15}}, {2, 9, {1, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << +c.type << " lsn " << c.lsn);
        select_media(c.type);
        EXPECT_EQ(lsn_to_chs(c.lsn), c.want);
        // The way back must give the same LSN; both conversions read the sectors per track from
        // the selected media record.
        EXPECT_EQ(kt_ChsToLsn(c.want.head, c.want.cylinder, c.want.sector), c.lsn);
    }
}

TEST_F(SectorIo, ChsToClusterCountsFromTheFirstDataSector) {
    // Clusters start at 2 on the first data sector. On 360 KB, head 1, sector 6 is LSN 14, and (14
    // - 12) / 2 + 2 = 3. Sectors below the data area give 0, which is no valid cluster.
    const struct {
        uint8_t type;
        Chs at;
        uint16_t want;
    } cases[] = {
        {0, {1, 0, 4}, 2},      // LSN 12, the first data sector of 360 KB
        {0, {1, 0, 6}, 3},      // two sectors per cluster
        {3, {1, 0, 16}, 2},     // LSN 33
        {3, {1, 79, 11}, 2841}, // the directory file of 1.44 MB
        {4, {0, 0, 35}, 2},     {4, {1, 79, 29}, 2861},
        {3, {1, 0, 15}, 0}, // LSN 32, the last root sector: no cluster
        {0, {0, 0, 1}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << +c.type << " at " << c.at);
        select_media(c.type);
        EXPECT_EQ(kt_ChsToCluster(c.at.head, c.at.cylinder, c.at.sector), c.want);
    }
}

TEST_F(SectorIo, FatEntriesPackTwelveBits) {
    std::vector<uint8_t> fat(kMediaTable[3].fat_bytes, 0);
    // Entry n begins at byte n * 3 / 2: entry 2 fills byte 3 and the low half of byte 4, entry 3
    // the high half of byte 4 and byte 5. 0xFFF followed by 0x003 therefore gives FF 3F 00.
    kt_SetFatEntry(2, FatEntryEndOfChain, fat.data());
    kt_SetFatEntry(3, 0x003, fat.data());
    EXPECT_EQ(fat[3], 0xFF);
    EXPECT_EQ(fat[4], 0x3F);
    EXPECT_EQ(fat[5], 0x00);
    // Neighbours keep their nibbles when an entry is rewritten.
    kt_SetFatEntry(2, 0xABC, fat.data());
    EXPECT_EQ(kt_GetFatEntry(2, fat.data()), 0xABC);
    EXPECT_EQ(kt_GetFatEntry(3, fat.data()), 0x003);
    // The odd entry shares byte 4 as well, so rewriting it must spare the low half.
    kt_SetFatEntry(3, 0x123, fat.data());
    EXPECT_EQ(kt_GetFatEntry(2, fat.data()), 0xABC);
    EXPECT_EQ(kt_GetFatEntry(3, fat.data()), 0x123);
}

TEST_F(SectorIo, FatEntriesOutsideTheDiskAreIgnored) {
    for (uint8_t type = 0; type < KtDiskTypeCount; ++type) {
        SCOPED_TRACE(+type);
        select_media(type);
        const uint16_t fat_bytes = kMediaTable[type].fat_bytes;
        // The highest number, 65,535, would begin at byte 98,302, which is inside these 102,400
        // bytes. A stray write thus lands in the vector and is found instead of corrupting the
        // test's memory.
        constexpr size_t Guard = 100 * 1024; // past every entry a 16-bit cluster number names
        std::vector<uint8_t> fat(fat_bytes + Guard, 0);
        fat[0] = kMediaTable[type].media_descriptor();
        fat[1] = fat[2] = 0xFF;
        const std::vector<uint8_t> before = fat;
        // A chain end placed from below the data area: cluster 0, or the wrapped 32,769.
        const uint16_t below = kt_ChsToCluster(0, 0, 1);
        // Besides the cluster from below the data area: the reserved entry 1, the first number
        // past the end, and two far outside. Setting one of them must change no byte.
        for (const uint16_t cluster : {below, uint16_t{1}, uint16_t(kt_LastCluster() + 1),
                                       uint16_t{32769}, uint16_t{0xFFFF}})
            kt_SetFatEntry(cluster, FatEntryEndOfChain, fat.data());
        EXPECT_EQ(fat, before);
        // The upper bound is inclusive: the last cluster is still written, and its bytes lie
        // within the FAT.
        kt_SetFatEntry(kt_LastCluster(), FatEntryEndOfChain, fat.data());
        EXPECT_EQ(kt_GetFatEntry(kt_LastCluster(), fat.data()), FatEntryEndOfChain);
        EXPECT_TRUE(
            std::all_of(fat.begin() + fat_bytes, fat.end(), [](uint8_t b) { return b == 0; }));
    }
}

TEST_F(SectorIo, RunIsSplitAtTrackEnds) {
    std::vector<uint8_t> out(10 * SectorBytes), in(10 * SectorBytes, 0);
    // i * 13 alone repeats every 256 bytes and would make the sectors identical; adding the sector
    // number i / 512 lets swapped sectors show.
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(i * 13 + i / 512);
    ASSERT_EQ(kt_SectorIo(Service::Write, 15, 10, out.data()), 0);
    const auto log = transfers();
    // LSN 15 is sector 16 of an 18-sector track, which leaves room for 3 sectors; the other 7 go
    // to head 1.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].cylinder, 0);
    EXPECT_EQ(log[0].head, 0);
    EXPECT_EQ(log[0].sector, 16);
    EXPECT_EQ(log[0].count, 3);
    EXPECT_EQ(log[1].cylinder, 0);
    EXPECT_EQ(log[1].head, 1);
    EXPECT_EQ(log[1].sector, 1);
    EXPECT_EQ(log[1].count, 7);
    ASSERT_EQ(kt_SectorIo(Service::Read, 15, 10, in.data()), 0);
    // Reading back through the same split also proves that the buffer address advances by the
    // sectors already moved.
    EXPECT_EQ(in, out);
    // A run of whole tracks in between: 5 + 18 + 18 + 1 sectors from LSN 13.
    machine().bios_log.clear();
    // LSN 13 is sector 14, so the first track still offers sectors 14 to 18.
    std::vector<uint8_t> big(42 * SectorBytes);
    ASSERT_EQ(kt_SectorIo(Service::Verify, 13, 42, big.data()), 0);
    std::vector<uint8_t> counts;
    for (const auto& r : transfers())
        counts.push_back(r.count);
    EXPECT_EQ(counts, (std::vector<uint8_t>{5, 18, 18, 1}));
}

TEST_F(SectorIo, CountZeroIssuesNothing) {
    const uint16_t dos_error = g_engine.dos_error;
    // The null buffer is fine because with a count of 0 there is no sector to move.
    EXPECT_EQ(kt_SectorIo(Service::Write, 100, 0, nullptr), 0);
    EXPECT_TRUE(machine().bios_log.empty());
    EXPECT_EQ(g_engine.dos_error, dos_error);
}

TEST_F(SectorIo, FailingRequestIsTriedThreeTimesWithResetsAndReportsTheLastStatus) {
    // LSN 15 to 17 lie on head 0, so the first request succeeds and the second one meets the bad
    // track.
    faulty_->fail_track(0, 1, Status::BadCrc);
    std::vector<uint8_t> data(10 * SectorBytes, 0x5A);
    EXPECT_EQ(kt_SectorIo(Service::Write, 15, 10, data.data()), 0x10);
    EXPECT_EQ(KTDOSERROR(), 0x10);
    // The resets are kept in this list: their place, one after each failed try and the last one
    // included, is part of what is checked.
    std::vector<std::pair<Service, Status>> seen;
    for (const auto& r : machine().bios_log)
        seen.emplace_back(r.service, r.status);
    const std::vector<std::pair<Service, Status>> want = {
        {Service::Write, Status::Ok},                                   // 3 sectors on head 0
        {Service::Write, Status::BadCrc}, {Service::Reset, Status::Ok}, // then head 1, three tries
        {Service::Write, Status::BadCrc}, {Service::Reset, Status::Ok},
        {Service::Write, Status::BadCrc}, {Service::Reset, Status::Ok},
    };
    EXPECT_EQ(seen, want);
    // The sectors before the failing request stay written.
    std::vector<uint8_t> back(3 * SectorBytes);
    faulty_->clear_faults();
    ASSERT_EQ(kt_SectorIo(Service::Read, 15, 3, back.data()), 0);
    EXPECT_EQ(back, std::vector<uint8_t>(3 * SectorBytes, 0x5A));
}

TEST_F(SectorIo, ResultIsTheStatusOfTheThirdTry) {
    // Tries one and two see sector not found, the third a CRC error: the third one counts.
    faulty_->fail_track(0, 0, Status::SectorNotFound);
    // The number counts transfers and leaves out the resets between them, so it hits the third
    // read and takes the place of the track's own status there.
    faulty_->fail_request(3, Status::BadCrc);
    std::vector<uint8_t> data(SectorBytes);
    EXPECT_EQ(kt_SectorIo(Service::Read, 0, 1, data.data()), 0x10);
    EXPECT_EQ(KTDOSERROR(), 0x10);
    faulty_->clear_faults();
    faulty_->fail_request(1, Status::SectorNotFound);
    machine().bios_log.clear();
    EXPECT_EQ(kt_SectorIo(Service::Read, 0, 1, data.data()), 0); // the second try succeeds
    // The failed read, the reset and the successful read.
    ASSERT_EQ(machine().bios_log.size(), 3u);
    EXPECT_EQ(machine().bios_log[1].service, Service::Reset);
    EXPECT_EQ(KTDOSERROR(), 0x10); // a success leaves the previous value
}

TEST_F(SectorIo, AttemptsAndResetsFollowTheSettings) {
    // A setting of 0 attempts still gives one try. With resets on, a reset follows the last try
    // too, which is why both counts agree; with resets off, the tries simply repeat.
    const struct {
        uint16_t attempts;
        uint8_t reset;
        size_t want_tries, want_resets;
    } cases[] = {{3, FlagSet, 3, 3}, {0, FlagSet, 1, 1}, {2, FlagClear, 2, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "attempts " << c.attempts);
        g_engine.io_attempts = c.attempts;
        g_engine.reset_on_error = c.reset;
        faulty_->clear_faults();
        faulty_->fail_track(2, 0, Status::BadCrc);
        machine().bios_log.clear();
        std::vector<uint8_t> data(SectorBytes);
        // Cylinder 2, head 0 begins at LSN 2 * 2 * 18 = 72, on the track made to fail above.
        EXPECT_EQ(kt_SectorIo(Service::Read, kt_ChsToLsn(0, 2, 1), 1, data.data()), 0x10);
        size_t tries = 0, resets = 0;
        for (const auto& r : machine().bios_log)
            (r.service == Service::Reset ? resets : tries) += 1;
        EXPECT_EQ(tries, c.want_tries);
        EXPECT_EQ(resets, c.want_resets);
    }
}

TEST_F(SectorIo, RunPastTheLastCylinderIsRefusedWithoutReachingAnotherTrack) {
    std::vector<uint8_t> data(2 * SectorBytes, 0x77);
    // The last sector of the disk goes through, the one after it does not wrap to cylinder 0.
    EXPECT_EQ(kt_SectorIo(Service::Write, 2879, 2, data.data()), 0x04);
    // The second sector is refused before a request is issued, so the log holds just the write to
    // the last track.
    ASSERT_EQ(transfers().size(), 1u);
    EXPECT_EQ(transfers()[0].cylinder, 79);
    // LSN 2880 + 6336 = 9216 is cylinder 9216 / 36 = 256, which becomes 0 when cut to a byte. A
    // check made after narrowing would write to the first track.
    EXPECT_EQ(kt_SectorIo(Service::Write, 2880 + 36 * 176, 1, data.data()), 0x04);
    EXPECT_EQ(transfers().size(), 1u);
}

// The Disk Base Table must be the engine's during every request and DOS's again afterwards,
// whichever way the run ends. DOS's table here claims 5 sectors per track, so any request for
// a later sector fails unless the engine's table is in force.
TEST_F(SectorIo, DiskBaseTableIsInForceDuringTheRunAndRestoredOnEveryPath) {
    const FarPtr dos_vector = qvtest::install_disk_base_table(5);
    // A different value in each place, so that both a changed byte and a shifted copy are noticed
    // in the memory at 0040:0122.
    std::array<uint8_t, dbt::Size> dos_bytes{};
    for (size_t i = 0; i < dos_bytes.size(); ++i) {
        dos_bytes[i] = static_cast<uint8_t>(0xA0 + i);
        lowmem::poke8({0x0040, static_cast<uint16_t>(0x0122 + i)}, dos_bytes[i]);
    }
    // Checks the three things a run has to put back: the interrupt vector, the bytes at 0040:0122
    // and the nesting count. It is called after each of the three outcomes below.
    const auto dos_state_kept = [&] {
        EXPECT_EQ(dos::get_vector(lowmem::DiskBaseTableVector), dos_vector);
        for (size_t i = 0; i < dos_bytes.size(); ++i)
            EXPECT_EQ(lowmem::peek8({0x0040, static_cast<uint16_t>(0x0122 + i)}), dos_bytes[i])
                << i;
        EXPECT_EQ(g_engine.dbt_depth, 0);
    };
    std::vector<uint8_t> data(20 * SectorBytes, 0x33);
    EXPECT_EQ(kt_SectorIo(Service::Write, 10, 20, data.data()), 0); // sectors 11-18, then more
    dos_state_kept();
    // Now the run fails in its second request, with the engine's table already in use.
    faulty_->fail_track(0, 1, Status::BadCrc);
    EXPECT_EQ(kt_SectorIo(Service::Write, 10, 20, data.data()), 0x10);
    dos_state_kept();
    // LSN 2880 is cylinder 80, one past the end, so this run ends without a transfer.
    EXPECT_EQ(kt_SectorIo(Service::Write, 2880, 1, data.data()), 0x04);
    dos_state_kept();
}

// Each caller's reading of the statuses the engine gives a meaning to, and of one it does not.
TEST(BiosStatus, EachCallersDecision) {
    // The same status means different things to different callers. 0x03 is write protection when a
    // volume begins but a plain disk error elsewhere, and 0x06 counts as a disk present while
    // waiting for an insertion but as absent while waiting for a removal. 0x40 is the one without
    // a meaning of its own.
    const struct {
        uint8_t status;
        TrackOutcome track;
        KtError format, volume_begin, volume_read;
        NewDiskRead new_disk;
        DiskPresence inserted, removed;
    } cases[] = {
        {0x00, TrackOutcome::Written, KtError::DiskBios, KtError::SystemArea, KtError::DiskBios,
         NewDiskRead::TakeAndFormat, DiskPresence::Present, DiskPresence::Present},
        {0x02, TrackOutcome::NotFormatted, KtError::DiskBios, KtError::SystemArea,
         KtError::WrongMediaType, NewDiskRead::TakeAndFormat, DiskPresence::Present,
         DiskPresence::Present},
        {0x03, TrackOutcome::BadTrack, KtError::DiskBios, KtError::WriteProtected,
         KtError::DiskBios, NewDiskRead::TakeAndFormat, DiskPresence::Present,
         DiskPresence::Present},
        {0x04, TrackOutcome::NotFormatted, KtError::DiskBios, KtError::SystemArea,
         KtError::WrongMediaType, NewDiskRead::TakeAndFormat, DiskPresence::Present,
         DiskPresence::Present},
        {0x06, TrackOutcome::BadTrack, KtError::DiskBios, KtError::SystemArea, KtError::DiskBios,
         NewDiskRead::TakeAndFormat, DiskPresence::Present, DiskPresence::Absent},
        {0x10, TrackOutcome::BadTrack, KtError::DiskBios, KtError::SystemArea, KtError::DiskBios,
         NewDiskRead::TakeAndFormat, DiskPresence::Present, DiskPresence::Present},
        {0x80, TrackOutcome::NotReady, KtError::NotReady, KtError::SystemArea, KtError::NotReady,
         NewDiskRead::NotReady, DiskPresence::Absent, DiskPresence::Absent},
        {0x40, TrackOutcome::BadTrack, KtError::DiskBios, KtError::SystemArea, KtError::DiskBios,
         NewDiskRead::TakeAndFormat, DiskPresence::Present, DiskPresence::Present},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "status " << std::hex << +c.status);
        EXPECT_EQ(kt_TrackOutcome(c.status), c.track);
        // The error mappings are asked only about failures, so the columns they are compared with
        // are not checked for status 0.
        if (c.status != 0) {
            EXPECT_EQ(kt_FormatError(c.status), c.format);
            EXPECT_EQ(kt_VolumeBeginError(c.status), c.volume_begin);
            EXPECT_EQ(kt_VolumeReadError(c.status), c.volume_read);
            EXPECT_EQ(kt_NewDiskReadOutcome(c.status), c.new_disk);
            // 0x80 is the one status in the table that may be read as not ready here; the
            // comparison checks both directions.
            EXPECT_EQ(kt_NewTrackOutcome(c.status) == NewTrackOutcome::NotReady, c.status == 0x80);
        }
        EXPECT_EQ(kt_InsertPollPresence(c.status), c.inserted);
        EXPECT_EQ(kt_RemovePollPresence(c.status), c.removed);
    }
}

} // namespace
