// Formatting tracks and whole disks, the boot sector they carry, and what the host's FAT tools
// make of the result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/engine_state.h"
#include "engine/core/kt_api.h"
#include "engine/core/work_memory.h"
#include "engine/layout/boot_sector.h"
#include "engine/media/format.h"
#include "engine/media/sector_io.h"
#include "platform/bytes.h"
#include "platform/machine.h"
#include "platform/media/medium_faulty.h"
#include "tests/support/disk_image_tools.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/moving_memory_host.h"

namespace {

using bios::Service;
using bios::Status;
using media::DiskType;

// In ascending order of the enumerators' use as kMediaTable indices; the cast to a number is also
// what init_engine takes as its type argument.
constexpr DiskType kAllTypes[] = {DiskType::Kb360, DiskType::Mb12, DiskType::Kb720, DiskType::Mb144,
                                  DiskType::Mb288};

std::string text_at(const uint8_t* bytes, size_t length) {
    return std::string(reinterpret_cast<const char*>(bytes), length);
}

// A blank disk of one type behind a fault injector, and an initialised engine for it.
class Format : public EngineFixture {
  protected:
    enum class Memory : uint8_t { Heap, Moving };
    // Steps depend on their order: the moving memory host is installed before init_engine, so that
    // the engine starts up on it, and the disk is mounted before that call too. Ownership of host
    // and disk passes to the machine, which leaves moving_ and faulty_ as borrowed pointers. An
    // ASSERT in here ends start() alone, not the test that called it.
    void start(DiskType type, media::Formatting formatting = media::Formatting::Blank,
               Memory memory = Memory::Heap) {
        type_ = type;
        if (memory == Memory::Moving) {
            auto host = std::make_unique<qvtest::MovingMemoryHost>();
            moving_ = host.get();
            machine().set_memory_host(std::move(host));
        }
        auto faulty =
            std::make_unique<media::FaultyMedium>(media::make_memory_medium(type, formatting));
        faulty_ = faulty.get();
        fresh().mount_quietly(0, std::move(faulty), qvtest::drive_type_of(type));
        ASSERT_EQ(init_engine(static_cast<int16_t>(type)), 0);
        // Start-up may have used the drive; an empty log lets a test count just its own requests.
        machine().bios_log.clear();
    }
    const MediaRecord& media() const { return kMediaTable[static_cast<size_t>(type_)]; }

    // Calls KT_FMTDISK until it stops returning 8; how many 8s it gave and its last result.
    struct Run {
        int tracks = 0;
        int16_t last = 0;
    };
    // The argument goes to the first call alone; the following calls pass 0, which continues the
    // format under way. The guard ends a format that never finishes after 1000 rounds, and last is
    // then still KtTrackFormatted, so a check for KtStepDone fails instead of the test hanging.
    Run format_disk(int16_t start_argument = 1) {
        Run run;
        int16_t result = KT_FMTDISK(start_argument);
        for (int guard = 0; result == KtTrackFormatted && guard < 1000; ++guard) {
            ++run.tracks;
            result = KT_FMTDISK(0);
        }
        run.last = result;
        return run;
    }

    // Reads straight from the medium behind the fault injector, so injected faults don't disturb
    // the check and nothing is added to the BIOS log. Going sector by sector lets a run cross
    // track ends. The addresses come from the engine's own conversion, so the engine must be
    // initialised for the mounted type.
    std::vector<uint8_t> read_sectors(uint16_t lsn, uint16_t count) {
        std::vector<uint8_t> data(size_t{count} * SectorBytes);
        media::Medium& disk = faulty_->inner();
        for (uint16_t i = 0; i < count; ++i) {
            Chs at;
            kt_LsnToChs(static_cast<uint16_t>(lsn + i), at);
            const auto done =
                disk.read(static_cast<uint8_t>(at.cylinder), static_cast<uint8_t>(at.head),
                          static_cast<uint8_t>(at.sector), 1, data.data() + i * SectorBytes);
            EXPECT_TRUE(done.ok()) << "LSN " << lsn + i;
        }
        return data;
    }

    // Returns copies, so the result stays valid when a test clears the log afterwards.
    std::vector<bios::Request> requests_of(Service service) const {
        std::vector<bios::Request> found;
        for (const auto& r : pc::current().bios_log)
            if (r.service == service) found.push_back(r);
        return found;
    }

    DiskType type_ = DiskType::Mb144;
    // Borrowed: the mounted drive owns the medium. start() sets it anew with each disk.
    media::FaultyMedium* faulty_ = nullptr;
    // Null unless start() was asked for Memory::Moving.
    qvtest::MovingMemoryHost* moving_ = nullptr;
};

TEST_F(Format, TrackFormatLaysDownEverySectorOfTheTrack) {
    start(DiskType::Mb144);
    // KT_FORMATT takes cylinder before head, while kt_ChsToLsn below takes head first. Cylinder 5,
    // head 1 is track 5 * 2 + 1 = 11, so its 18 sectors are LSN 198 to 215.
    EXPECT_EQ(KT_FORMATT(5, 1), 0);
    EXPECT_EQ(KTCYLNUM(), 5);
    EXPECT_EQ(KTHEADNUM(), 1);
    const auto formats = requests_of(Service::Format);
    // One request covers the whole track: it starts at sector 1 and counts 18 sectors.
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats[0].cylinder, 5);
    EXPECT_EQ(formats[0].head, 1);
    EXPECT_EQ(formats[0].sector, 1);
    EXPECT_EQ(formats[0].count, 18);
    // The address fields are (5, 1, 1..18, 2): every sector reads back with the fill byte.
    const auto track = read_sectors(kt_ChsToLsn(1, 5, 1), 18);
    EXPECT_TRUE(std::all_of(track.begin(), track.end(), [](uint8_t b) { return b == 0xF6; }));
    uint8_t probe[SectorBytes];
    EXPECT_FALSE(faulty_->inner().read(5, 0, 1, 1, probe).ok()); // the other head stays blank
    // The address fields handed to the BIOS are still in the sector buffer, four bytes per sector:
    // cylinder, head, sector, size code. Those of sector 18 begin at byte 17 * 4 = 68; size code 2
    // means 512 bytes.
    DmaBufferLock fields{g_engine.sector_buf};
    ASSERT_TRUE(fields);
    const uint8_t last[] = {5, 1, 18, 2};
    EXPECT_EQ(std::memcmp(fields.data() + 17 * 4, last, sizeof last), 0);
}

TEST_F(Format, TrackFormatRefusals) {
    start(DiskType::Kb360);
    const int16_t error_before = KTERROR();
    // Cylinder 300 is 0x12C, whose low byte is 0x2C, or 44: the range check has to look at the
    // full 16-bit value before it is narrowed for the BIOS.
    const struct {
        const char* name;
        int16_t cylinder, head;
        int16_t want;
    } cases[] = {
        {"cylinder 40 of 360 KB", 40, 0, 206},
        {"cylinder 300 would format 44", 300, 0, 206},
        {"head 2", 0, 2, 206},
        {"negative cylinder", -1, 0, 206},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Preset to a different status, so that the 0x01 found below must have been stored by this
        // very call.
        g_engine.dos_error = 0x80;
        EXPECT_EQ(KT_FORMATT(c.cylinder, c.head), c.want);
        EXPECT_EQ(KTDOSERROR(), 0x01); // refused as the BIOS refuses a bad parameter
        EXPECT_TRUE(machine().bios_log.empty());
        // A refused call leaves the current position where it was.
        EXPECT_EQ(KTCYLNUM(), 0);
    }
    // A backup volume keeps its position in cylinder and head.
    g_engine.volume_begun = FlagSet;
    // Differs from the cylinder asked for next, so an overwritten position would show.
    g_engine.cylinder = 12;
    EXPECT_EQ(KT_FORMATT(3, 0), 206);
    EXPECT_EQ(KTCYLNUM(), 12);
    // The same refusal through the other interface: KT_FMTDISK returns -1 and stores the number,
    // where KT_FORMATT returns the number itself.
    EXPECT_EQ(KT_FMTDISK(1), -1);
    EXPECT_EQ(KTERROR(), 206);
    EXPECT_TRUE(machine().bios_log.empty());
    // With the volume flag down again, the 206 below can come only from the range of cylinder 90.
    g_engine.volume_begun = FlagClear;
    // KT_FORMATT reports but never stores its error number.
    g_engine.error = error_before;
    EXPECT_EQ(KT_FORMATT(90, 0), 206);
    EXPECT_EQ(KTERROR(), error_before);
}

TEST_F(Format, TrackFormatFailures) {
    const struct {
        const char* name;
        Status status;
        int16_t want;
    } cases[] = {
        {"no disk", Status::NotReady, 300},
        {"write-protected", Status::WriteProtected, 206},
        {"bad track", Status::BadCrc, 206},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(DiskType::Mb144);
        faulty_->fail_track(7, 0, c.status);
        // A drive that is not ready gets its own number, 300; the other two statuses share 206 and
        // can be told apart only by KTDOSERROR.
        EXPECT_EQ(KT_FORMATT(7, 0), c.want);
        EXPECT_EQ(KTDOSERROR(), static_cast<int16_t>(c.status));
        std::vector<Service> seen;
        for (const auto& r : machine().bios_log)
            seen.push_back(r.service);
        // Every failed try is followed by a reset, whatever the reset setting says.
        EXPECT_EQ(seen, (std::vector<Service>{Service::Format, Service::Reset, Service::Format,
                                              Service::Reset, Service::Format, Service::Reset}));
        // Back at 0, the nesting count shows that the engine's Disk Base Table was released on the
        // failure path as well.
        EXPECT_EQ(g_engine.dbt_depth, 0);
        // The next round calls start() again, which initialises the engine afresh.
        KT_DEINIT();
    }
}

// No start() here, so the engine is not initialised. The 201 put in beforehand shows who stores an
// error: KT_FORMATT returns 100 and leaves 201 standing, KT_FMTDISK replaces it with 100.
TEST_F(Format, NotInitialised) {
    g_engine.error = 201;
    EXPECT_EQ(KT_FORMATT(0, 0), 100);
    EXPECT_EQ(KTERROR(), 201);
    EXPECT_EQ(KT_FMTDISK(1), -1);
    EXPECT_EQ(KTERROR(), 100);
    EXPECT_TRUE(machine().bios_log.empty());
}

TEST_F(Format, WholeDiskOfEveryTypePassesTheHostsFatTools) {
    for (const DiskType type : kAllTypes) {
        SCOPED_TRACE(testing::Message() << "type " << +static_cast<uint8_t>(type));
        start(type);
        const Run run = format_disk();
        // Two heads per cylinder: 360 KB ends at cylinder 39 and so has 40 * 2 = 80 tracks.
        const int tracks = (media().last_cylinder + 1) * 2;
        EXPECT_EQ(run.tracks, tracks);
        EXPECT_EQ(run.last, KtStepDone);
        EXPECT_EQ(KTCYLNUM(), media().last_cylinder);
        EXPECT_EQ(KTHEADNUM(), 1);
        // The tracks in order (0,0), (0,1), (1,0), ...
        const auto formats = requests_of(Service::Format);
        ASSERT_EQ(formats.size(), static_cast<size_t>(tracks));
        // Heads alternate within a cylinder: k = 3 is cylinder 1, head 1.
        for (int k = 0; k < tracks; ++k) {
            EXPECT_EQ(formats[k].cylinder, k / 2);
            EXPECT_EQ(formats[k].head, k % 2);
        }

        const auto boot = read_sectors(0, 1);
        EXPECT_EQ(text_at(&boot[3], 8), "TRELLWYN");
        EXPECT_TRUE(std::equal(media().parameter_block.begin(), media().parameter_block.end(),
                               &boot[0x0B]));
        // A formatted blank disk belongs to no backup set, whatever this run's identity is.
        EXPECT_EQ(text_at(&boot[0x2B], 11), "NO NAME    ");
        // The engine's copy in memory keeps the set identity in the same field; just the sector
        // written to the disk carries the neutral label.
        EXPECT_EQ(text_at(&g_engine.boot_sector[0x2B], 8), "1E6E645C");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&boot[0x60])),
                  "\r\nThis Quorvex disk is not\r\nbootable; replace and press a key...");
        // The 34 bytes from 0x3E up to the message at 0x60 come unchanged from the template.
        EXPECT_TRUE(std::equal(boot.begin() + 0x3E, boot.begin() + 0x60,
                               kBootSectorTemplate.begin() + 0x3E));
        EXPECT_EQ(load_le16(&boot[0x1FE]), 0xAA55);
        const auto fats = read_sectors(1, static_cast<uint16_t>(2 * media().fat_sectors));
        const auto middle = fats.begin() + media().fat_bytes;
        EXPECT_TRUE(std::equal(fats.begin(), middle, middle));
        // The first three bytes hold the reserved entries 0 and 1. With descriptor 0xFD, the bytes
        // FD FF FF unpack to 0xFFD and 0xFFF; the zeros after them are free clusters.
        EXPECT_EQ(fats[0], media().media_descriptor());
        EXPECT_EQ(fats[1], 0xFF);
        EXPECT_EQ(fats[2], 0xFF);
        EXPECT_TRUE(std::all_of(fats.begin() + 3, middle, [](uint8_t b) { return b == 0; }));
        const auto root = read_sectors(media().first_root_sector, media().root_sectors);
        EXPECT_TRUE(std::all_of(root.begin(), root.end(), [](uint8_t b) { return b == 0; }));

        const auto image = host_temp() / "formatted.img";
        ASSERT_TRUE(qvtest::dump_medium(faulty_->inner(), image));
        const auto fsck = qvtest::check_fat(image);
        EXPECT_TRUE(qvtest::fsck_findings(fsck).empty()) << fsck.output;
        const auto mdir = qvtest::list_root(image);
        EXPECT_EQ(mdir.exit_code, 0) << mdir.output;
        EXPECT_NE(mdir.output.find("No files"), std::string::npos) << mdir.output;
        KT_DEINIT();
    }
}

TEST_F(Format, BadDataSectorIsMarkedInBothFatCopies) {
    start(DiskType::Mb144);
    // LSN 40 * 2 * 18 + 4 = 1444. Data starts at LSN 33 with cluster 2 and one sector per cluster,
    // so this is cluster 1444 - 33 + 2 = 1413.
    faulty_->fail_sector(40, 0, 5);
    const uint16_t cluster = kt_ChsToCluster(0, 40, 5);
    const Run run = format_disk();
    EXPECT_EQ(run.tracks, 160);
    EXPECT_EQ(run.last, KtStepDone);
    // Two copies of nine sectors each, directly after the boot sector.
    const auto fats = read_sectors(1, 18);
    for (int copy = 0; copy < 2; ++copy) {
        SCOPED_TRACE(copy);
        const uint8_t* fat = fats.data() + copy * media().fat_bytes;
        EXPECT_EQ(kt_GetFatEntry(cluster, fat), FatEntryBad);
        // The neighbours must stay free: the sector-by-sector verify condemns the one failing
        // cluster, not the track.
        EXPECT_EQ(kt_GetFatEntry(cluster - 1, fat), FatEntryFree);
        EXPECT_EQ(kt_GetFatEntry(cluster + 1, fat), FatEntryFree);
    }
    // The sound track was verified in one request; the bad one sector by sector.
    size_t verifies_of_track = 0;
    for (const auto& r : machine().bios_log)
        if (r.service == Service::Verify && r.cylinder == 40 && r.head == 0) ++verifies_of_track;
    EXPECT_EQ(verifies_of_track,
              1u + 18u + 2u); // whole track, each sector, two more tries of sector 5
    const auto image = host_temp() / "bad.img";
    ASSERT_TRUE(qvtest::dump_medium(faulty_->inner(), image));
    const auto fsck = qvtest::check_fat(image);
    EXPECT_TRUE(qvtest::fsck_findings(fsck).empty()) << fsck.output;
    // The disk has 2880 - 33 = 2847 data clusters, and fsck counts the bad one as in use.
    EXPECT_NE(fsck.output.find("1/2847 clusters"), std::string::npos) << fsck.output;
}

// The FAT collects bad clusters across calls while the buffers move and come back poisoned
// when their contents were not kept.
TEST_F(Format, BadClustersSurviveBuffersThatMoveBetweenCalls) {
    start(DiskType::Mb288, media::Formatting::Blank, Memory::Moving);
    // LSN (3 * 2 + 1) * 36 + 29 = 281. With data from LSN 34 and two sectors per cluster, it falls
    // into cluster (281 - 34) / 2 + 2 = 125.
    faulty_->fail_sector(3, 1, 30);
    const uint32_t locks_before = moving_->host_locks;
    const Run run = format_disk();
    EXPECT_EQ(run.tracks, 160);
    EXPECT_EQ(run.last, KtStepDone);
    // More than one lock per track on average, so the buffers really were released and locked
    // again between calls.
    EXPECT_GT(moving_->host_locks, locks_before + 160);
    const auto fats = read_sectors(1, 18);
    const uint16_t cluster = kt_ChsToCluster(1, 3, 30);
    EXPECT_EQ(kt_GetFatEntry(cluster, fats.data()), FatEntryBad);
    EXPECT_EQ(kt_GetFatEntry(cluster, fats.data() + media().fat_bytes), FatEntryBad);
    // Poison left in a buffer that was not cleared after locking would show up here as non-zero
    // bytes.
    const auto root = read_sectors(media().first_root_sector, media().root_sectors);
    EXPECT_TRUE(std::all_of(root.begin(), root.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(Format, LockFailures) {
    start(DiskType::Mb144, media::Formatting::Blank, Memory::Moving);
    // Arms a failure of the next lock; it is used up by one call and so armed again for the
    // second.
    moving_->fail_lock(1);
    EXPECT_EQ(KT_FORMATT(0, 0), 1901);
    moving_->fail_lock(1);
    EXPECT_EQ(KT_FMTDISK(1), -1);
    EXPECT_EQ(KTERROR(), 1901);
    // The lock comes before the first request, so a failure leaves the disk untouched.
    EXPECT_TRUE(machine().bios_log.empty());
}

TEST_F(Format, BadSystemAreaSectorFailsTheStepAndTheNextCallRetriesTheTrack) {
    start(DiskType::Mb144);
    // A bad sector here cannot be set aside in the FAT as a data cluster can, so the whole step
    // fails.
    faulty_->fail_sector(0, 0, 11); // LSN 10, in the second FAT
    EXPECT_EQ(KT_FMTDISK(1), -1);
    EXPECT_EQ(KTERROR(), 206);
    EXPECT_EQ(KTDOSERROR(), 0x10);
    // The state still says tracks are being formatted, which is what makes the next call return to
    // the same track.
    EXPECT_EQ(g_engine.format.format_state, FormatTracks);
    EXPECT_EQ(g_engine.dbt_depth, 0);
    faulty_->clear_faults();
    machine().bios_log.clear();
    EXPECT_EQ(KT_FMTDISK(0), KtTrackFormatted);
    const auto formats = requests_of(Service::Format);
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats[0].cylinder, 0);
    EXPECT_EQ(formats[0].head, 0);
    // With the verify setting off the next track is not verified: only the retried one was.
    KTSETVERIF(false);
    EXPECT_EQ(KT_FMTDISK(0), KtTrackFormatted);
    // The log was cleared before the retry, so the single verify belongs to track (0,0).
    EXPECT_EQ(requests_of(Service::Verify).size(), 1u);
}

TEST_F(Format, FailedSystemAreaWriteIsWrittenAgainByTheNextCall) {
    start(DiskType::Kb360);
    KTSETVERIF(false);
    int16_t result = KT_FMTDISK(1);
    int tracks = 0;
    // The call that formats the last track also returns KtTrackFormatted, but has already moved
    // the state on. The loop ends there without counting it, hence the tracks + 1 below.
    while (result == KtTrackFormatted && g_engine.format.format_state == FormatTracks) {
        ++tracks;
        result = KT_FMTDISK(0);
    }
    ASSERT_EQ(result, KtTrackFormatted);
    ASSERT_EQ(tracks + 1, 80);
    // Track (0,0) is already formatted; it fails now when the system area is written to it.
    faulty_->fail_track(0, 0, Status::WriteProtected);
    EXPECT_EQ(KT_FMTDISK(0), -1);
    EXPECT_EQ(KTERROR(), 206);
    EXPECT_EQ(KTDOSERROR(), 0x03);
    EXPECT_EQ(g_engine.format.format_state, FormatSystemArea);
    faulty_->clear_faults();
    machine().bios_log.clear();
    EXPECT_EQ(KT_FMTDISK(0), KtStepDone);
    // The retry resumes at the system area and formats no track again.
    EXPECT_TRUE(requests_of(Service::Format).empty());
    EXPECT_EQ(load_le16(&read_sectors(0, 1)[0x1FE]), 0xAA55);
}

TEST_F(Format, ContinuingWithoutAFormatUnderWayBeginsAFreshOne) {
    start(DiskType::Kb360);
    KTSETVERIF(false);
    // A first call with start 0 begins: the FAT is built, not taken from an old run.
    {
        // Contents::Modified makes the unlock keep the 0xEE bytes. The inner scope releases the
        // lock before the format needs the buffer.
        BufferLock fat{g_engine.fat_buf, Contents::Modified};
        ASSERT_TRUE(fat);
        std::memset(fat.data(), 0xEE, kMediaTable[0].fat_bytes);
    }
    Run run = format_disk(0);
    EXPECT_EQ(run.tracks, 80);
    EXPECT_EQ(run.last, KtStepDone);
    EXPECT_EQ(g_engine.format.format_state, FormatIdle);
    // Two sectors are one whole FAT copy of a 360 KB disk, so leftover 0xEE bytes would be seen.
    const auto fat = read_sectors(1, 2);
    EXPECT_EQ(fat[0], 0xFD);
    EXPECT_TRUE(std::all_of(fat.begin() + 3, fat.end(), [](uint8_t b) { return b == 0; }));
    // After a finished format, continuing starts over at track (0,0) instead of writing a
    // system area onto whatever disk is in the drive now.
    machine().bios_log.clear();
    EXPECT_EQ(KT_FMTDISK(0), KtTrackFormatted);
    const auto formats = requests_of(Service::Format);
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats[0].cylinder, 0);
    EXPECT_EQ(formats[0].head, 0);
    EXPECT_TRUE(requests_of(Service::Write).empty());
}

} // namespace
