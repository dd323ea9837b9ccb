/*
 * Checks how the engine is started, restarted on another drive and shut down, by looking at what
 * each step leaves behind. Three things are followed throughout: the memory slots held, the
 * temporary file in the host directory, and the fields of the global g_engine. A test memory host
 * records allocations and can be told to fail from a given one on, which shows whether a
 * half-finished start gives everything back. The last part swaps in artificial clocks to pin down
 * the speed measurement made during a start.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/core/engine_state.h"
#include "engine/core/errors.h"
#include "engine/core/kt_api.h"
#include "engine/core/lifecycle.h"
#include "engine/core/work_memory.h"
#include "platform/clock.h"
#include "platform/dos/dos_state.h"
#include "platform/low_memory.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/periodic_clock.h"

namespace {

namespace fs = std::filesystem;

// Counts the direct entries of the directory, without descending into subdirectories. The tests
// use it to see whether the temporary file exists.
size_t files_in(const fs::path& directory) {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(directory))
        ++count;
    return count;
}

class Lifecycle : public EngineFixture {
  protected:
    // The base set-up has to run first. The pointer kept here does not own the host.
    void SetUp() override {
        EngineFixture::SetUp();
        host_ = &use_moving_memory_host();
    }
    qvtest::MovingMemoryHost& host() { return *host_; }
    qvtest::MovingMemoryHost* host_ = nullptr;
};

TEST_F(Lifecycle, InitMakesTheSetIdentityFromTheClock) {
    ASSERT_EQ(init_engine(), 0);
    // The label is the DOS date word 0x1E6E followed by the time word 0x645C, in hexadecimal,
    // padded to the 11 characters of a volume label.
    EXPECT_STREQ(KTVOLLABEL(), "1E6E645C   ");
    // A FAT directory entry: 11 name bytes, attribute 0x08 for a volume label, then time and date
    // at offsets 22 and 24. Both words are little-endian, so 0x645C appears as 5C 64 and 0x1E6E as
    // 6E 1E.
    const uint8_t expected_entry[32] = {'1',  'E',  '6',  'E',  '6', '4', '5', 'C', ' ', ' ', ' ',
                                        0x08, 0,    0,    0,    0,   0,   0,   0,   0,   0,   0,
                                        0x5C, 0x64, 0x6E, 0x1E, 0,   0,   0,   0,   0,   0};
    EXPECT_EQ(std::memcmp(g_engine.label_entry, expected_entry, 32), 0);
    EXPECT_EQ(std::memcmp(&g_engine.boot_sector[0x2B], "1E6E645C   ", 11), 0);
}

TEST_F(Lifecycle, InitSelectsTheMediaAndObtainsTheSixBuffers) {
    // The KiB totals come from rounding each buffer up to whole KiB. For type 3 the FAT buffer
    // takes 5 (4608 bytes), the track buffer 18 and the sector buffer 1, which is 24. The three
    // buffers that do not depend on the media add 20, giving 44. Types 0 and 4 give 11 + 20 and 42
    // + 20 in the same way.
    const struct {
        int16_t type;
        uint16_t fat_bytes;
        uint16_t track_bytes;
        size_t kib;
    } cases[] = {{0, 1024, 9 * 512, 31}, {3, 4608, 18 * 512, 44}, {4, 4608, 36 * 512, 62}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        KT_DEINIT();
        // Clearing the record here makes the sum below cover this start alone.
        host().allocations_kib.clear();
        ASSERT_EQ(init_engine(c.type), 0);
        EXPECT_EQ(g_engine.initialised, FlagSet);
        EXPECT_EQ(g_engine.media.total_sectors(), kMediaTable[c.type].total_sectors());
        // The 25 bytes from offset 0x0B are the parameter block that DOS reads to learn the disk's
        // geometry.
        EXPECT_EQ(std::memcmp(&g_engine.boot_sector[0x0B],
                              kMediaTable[c.type].parameter_block.data(), 25),
                  0);
        EXPECT_EQ(kt_MemSize(g_engine.fat_buf), c.fat_bytes);
        // Track and sector buffers report twice their usable size, the room needed to place a
        // window clear of a 64 KiB boundary.
        EXPECT_EQ(kt_MemSize(g_engine.track_buf), 2 * c.track_bytes);
        EXPECT_EQ(kt_MemSize(g_engine.sector_buf), 2 * 512);
        size_t kib = 0;
        for (uint16_t k : host().allocations_kib)
            kib += k;
        EXPECT_EQ(kib, c.kib);
        EXPECT_EQ(kt_MemSlotsInUse(), 6);
        EXPECT_EQ(g_engine.volume_full, FlagSet);
        EXPECT_EQ(g_engine.wanted_volume, 1);
    }
}

TEST_F(Lifecycle, InitRefusalsChangeNothing) {
    struct Case {
        const char* name;
        int16_t drive;
        uint8_t dos_major;
        KtError error;
    };
    // The first case breaks two rules at once, drive 2 and DOS 2, and expects the drive error.
    // That fixes the order of the checks.
    const Case cases[] = {
        {"drive 2 before the DOS version is asked", 2, 2, KtError::InvalidDrive},
        {"drive -1", -1, 5, KtError::InvalidDrive},
        {"DOS 2.x", 0, 2, KtError::DosVersion},
        {"drive B: type not set", 1, 5, KtError::DiskTypeNotSet},
    };
    // Each refusal is tried on an idle engine and on a running one, because a refused start must
    // leave an earlier successful one working.
    for (bool initialised_before : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << c.name << (initialised_before ? ", initialised" : ""));
            KT_DEINIT();
            // The previous case may have left an old DOS version behind, which would make the
            // preparing init_engine below fail.
            machine().dos().version = {5, 0};
            if (initialised_before) {
                ASSERT_EQ(init_engine(), 0);
            }
            // Taken before the refused call, so that the comparisons below show whether it
            // released or replaced anything.
            const std::string temp_name = KTTEMPNAME();
            const size_t slots = kt_MemSlotsInUse();
            const uint16_t fat = g_engine.fat_buf;
            machine().dos().version = {c.dos_major, 0};
            EXPECT_EQ(KT_INIT(c.drive), -1);
            EXPECT_EQ(KTERROR(), static_cast<int16_t>(c.error));
            EXPECT_EQ(g_engine.initialised, initialised_before ? FlagSet : FlagClear);
            EXPECT_EQ(kt_MemSlotsInUse(), slots);
            EXPECT_EQ(g_engine.fat_buf, fat);
            EXPECT_EQ(KTTEMPNAME(), temp_name);
            EXPECT_EQ(files_in(host_temp()), initialised_before ? 1u : 0u);
        }
    }
}

// A successful start does not clear the error code, so 201 from the refused drive is still there.
// Callers have to go by the return value and not by KTERROR.
TEST_F(Lifecycle, ErrorSurvivesALaterSuccess) {
    EXPECT_EQ(KT_INIT(2), -1);
    ASSERT_EQ(init_engine(), 0);
    EXPECT_EQ(KTERROR(), 201);
}

TEST_F(Lifecycle, OutOfMemoryReleasesEverythingObtained) {
    // A start makes six allocations. When number n fails, the n - 1 blocks already obtained must
    // go back to the host, and no temporary file may remain.
    for (uint32_t failing = 1; failing <= 6; ++failing) {
        SCOPED_TRACE(testing::Message() << "allocation " << failing << " fails");
        host().fail_allocations_from(failing);
        EXPECT_EQ(init_engine(), -1);
        EXPECT_EQ(KTERROR(), 1900);
        EXPECT_EQ(g_engine.initialised, FlagClear);
        EXPECT_EQ(kt_MemSlotsInUse(), 0);
        EXPECT_EQ(host().live_blocks(), 0u);
        EXPECT_EQ(g_engine.temp_handle, HandleNone);
        EXPECT_EQ(files_in(host_temp()), 0u);
        // Zero switches the failures off again.
        host().fail_allocations_from(0);
    }
}

TEST_F(Lifecycle, DeinitDeletesTheTemporaryFileOnce) {
    ASSERT_EQ(init_engine(), 0);
    ASSERT_EQ(files_in(host_temp()), 1u);
    const std::string temp_name = KTTEMPNAME();
    // Finding the directory at position 0 means the name starts with it. The length check below
    // then proves that a file name was added after it.
    EXPECT_EQ(temp_name.rfind(KTGETTEMPD(), 0), 0u);
    EXPECT_GT(temp_name.size(), std::strlen(KTGETTEMPD()));

    KT_DEINIT();
    EXPECT_EQ(files_in(host_temp()), 0u);
    EXPECT_EQ(g_engine.initialised, FlagClear);
    EXPECT_EQ(kt_MemSlotsInUse(), 0);
    EXPECT_EQ(g_engine.temp_handle, HandleNone);

    // A second one finds nothing to do, not even another file of the same name.
    std::filesystem::path again = host_temp() / "KEEP";
    {
        std::FILE* f = std::fopen(again.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    KT_DEINIT();
    EXPECT_EQ(files_in(host_temp()), 1u);
}

TEST_F(Lifecycle, RepeatedInitReleasesTheEarlierRun) {
    ASSERT_EQ(init_engine(), 0);
    // Starting again without KT_DEINIT must first release the earlier run. Otherwise there would
    // be twelve slots in use and a second temporary file.
    ASSERT_EQ(init_engine(), 0);
    EXPECT_EQ(kt_MemSlotsInUse(), 6);
    EXPECT_EQ(host().live_blocks(), 6u);
    EXPECT_EQ(files_in(host_temp()), 1u);
    EXPECT_NE(g_engine.temp_handle, HandleNone);
    KT_DEINIT();
    EXPECT_EQ(files_in(host_temp()), 0u);
}

// A temporary file that cannot be created does not stop the start. KT_INIT returns 0, the reason
// is left in KTDOSERROR, the handle stays HandleNone and KTTEMPNAME holds just the directory.
TEST_F(Lifecycle, TemporaryFileThatCannotBeMade) {
    const struct {
        std::string directory;
        uint16_t dos_error;
    } cases[] = {
        {dos_path(host_temp()) + "MISSING\\", 3},
        {"A:\\", 5},                                        // on the backup drive itself
        {dos_path(host_temp()) + std::string(130, 'X'), 3}, // no room for DOS's name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directory);
        KT_DEINIT();
        // KT_INIT is called directly here, so the disk type must be set first or the start would
        // be refused.
        KTSETDISKT(0, 3);
        KTSETTEMPD(c.directory.c_str());
        EXPECT_EQ(KT_INIT(0), 0);
        EXPECT_EQ(KTDOSERROR(), c.dos_error);
        EXPECT_STREQ(KTTEMPNAME(), KTGETTEMPD());
        EXPECT_EQ(g_engine.temp_handle, HandleNone);
        EXPECT_EQ(g_engine.initialised, FlagSet);
    }
}

// On an idle engine KT_REINIT returns 0, yet it neither selects drive 1 nor takes memory. A zero
// result therefore does not prove that the drive changed.
TEST_F(Lifecycle, ReinitBeforeInitDoesNothing) {
    KTSETDISKT(1, 0);
    EXPECT_EQ(KT_REINIT(1), 0);
    EXPECT_EQ(g_engine.drive, 0);
    EXPECT_EQ(kt_MemSlotsInUse(), 0);
    KT_DEINIT();
    EXPECT_EQ(g_engine.initialised, FlagClear);
}

TEST_F(Lifecycle, ReinitSwitchesDriveAndBuffers) {
    ASSERT_EQ(init_engine(3), 0);
    // The input buffer does not depend on the media, so its handle must survive the switch, while
    // the FAT and track buffers take new sizes.
    const uint16_t input = g_engine.input_buf;
    const std::string label = KTVOLLABEL();
    KTSETDISKT(1, 0);
    ASSERT_EQ(KT_REINIT(1), 0);
    EXPECT_EQ(KTDRIVENUM(), 1);
    EXPECT_EQ(g_engine.media.total_sectors(), 720);
    EXPECT_EQ(kt_MemSize(g_engine.fat_buf), 1024);
    EXPECT_EQ(kt_MemSize(g_engine.track_buf), 2 * 9 * 512);
    // 0x0B + 10 is 0x15, the media descriptor byte of the boot sector. It shows that the parameter
    // block was replaced along with the buffers.
    EXPECT_EQ(g_engine.boot_sector[0x0B + 10], 0xFD);
    EXPECT_EQ(g_engine.input_buf, input);
    // The label identifies the whole set, so changing the drive must not produce a new one.
    EXPECT_EQ(KTVOLLABEL(), label);
    EXPECT_EQ(kt_MemSlotsInUse(), 6);
    EXPECT_EQ(host().live_blocks(), 6u);
}

TEST_F(Lifecycle, ReinitRefusalsKeepTheBuffers) {
    ASSERT_EQ(init_engine(3), 0);
    KTSETDISKT(1, 0);
    const uint16_t fat = g_engine.fat_buf, track = g_engine.track_buf;
    const struct {
        const char* name;
        int16_t drive;
        int16_t error;
        bool memory;
    } cases[] = {{"drive 2", 2, 201, false},
                 {"drive B: type not set", 1, 200, false},
                 {"no memory", 1, 1900, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets up drive B for the case: no type for the expected error 200, otherwise type 0,
        // which gets past the type check.
        g_engine.disk_type[1] = c.error == 200 ? KtDiskUnknown : 0;
        // The first allocation succeeds and the second fails, so the new FAT buffer has to be
        // given back and the old pair kept. The old buffers can therefore be released only after
        // both new ones exist.
        if (c.memory) host().fail_allocations_from(2); // the track buffer
        EXPECT_EQ(KT_REINIT(c.drive), -1);
        host().fail_allocations_from(0);
        EXPECT_EQ(KTERROR(), c.error);
        EXPECT_EQ(g_engine.fat_buf, fat);
        EXPECT_EQ(g_engine.track_buf, track);
        EXPECT_EQ(g_engine.fat_buf_allocated, FlagSet);
        EXPECT_EQ(g_engine.drive, 0);
        // 2880 sectors belong to type 3 on drive 0, so the media description was not switched
        // ahead of the failure.
        EXPECT_EQ(g_engine.media.total_sectors(), 2880);
        EXPECT_EQ(kt_MemSlotsInUse(), 6);
        EXPECT_EQ(g_engine.initialised, FlagSet);
    }
    // A released buffer's slot handed out again does not alias a live buffer field.
    KTSETDISKT(1, 0);
    ASSERT_EQ(KT_REINIT(1), 0);
    const uint16_t other = kt_MemAlloc(64);
    for (uint16_t live : {g_engine.fat_buf, g_engine.sector_buf, g_engine.track_buf,
                          g_engine.input_buf, g_engine.output_buf, g_engine.voldir_buf})
        EXPECT_NE(other, live);
}

TEST_F(Lifecycle, InitStartsEveryStepStateIdle) {
    ASSERT_EQ(init_engine(), 0);
    // These values stand for a run broken off in the middle, with several step machines part way
    // through and a dictionary still allocated.
    g_engine.stream.begin_state = 0;
    g_engine.stream.emit_state = 3;
    g_engine.writer.writer_state = 1;
    g_engine.wait.wait_state = 2;
    g_engine.format.format_state = 1;
    g_engine.restore.record_state = 4;
    g_engine.lzw.compressor.fresh = 0;
    g_engine.lzw.compressor.dictionary = kt_MemAlloc(20480);
    g_engine.rle.expander.fresh = 0;
    KT_DEINIT();
    EXPECT_EQ(kt_MemSlotsInUse(), 0); // the dictionary went back too
    // Set after KT_DEINIT, so that here it is the start itself that must reset the state and free
    // the leftover table.
    g_engine.stream.block_state = 0;
    g_engine.lzw.expander.table = kt_MemAlloc(16384);
    ASSERT_EQ(init_engine(), 0);
    // -1 is the idle value of the step states. A leftover value would make the next run resume in
    // the middle of an old step.
    EXPECT_EQ(g_engine.stream.begin_state, -1);
    EXPECT_EQ(g_engine.stream.block_state, -1);
    EXPECT_EQ(g_engine.stream.emit_state, -1);
    EXPECT_EQ(g_engine.writer.writer_state, -1);
    EXPECT_EQ(g_engine.wait.wait_state, -1);
    EXPECT_EQ(g_engine.format.format_state, -1);
    EXPECT_EQ(g_engine.restore.record_state, -1);
    EXPECT_EQ(g_engine.lzw.compressor.fresh, 1);
    EXPECT_EQ(g_engine.lzw.compressor.dictionary, 0);
    EXPECT_EQ(g_engine.lzw.expander.table, 0);
    EXPECT_EQ(g_engine.rle.expander.fresh, 1);
    // Six slots again, so the expander table was freed and not merely forgotten.
    EXPECT_EQ(kt_MemSlotsInUse(), 6);
}

// The index is one less than the number of reads per tick: a period of 35001 gives 35000. The fast
// flag is still clear at that index and set at 35001, so the limit lies between the two.
TEST_F(Lifecycle, SpeedIndexCountsLoopsPerTick) {
    const struct {
        uint32_t period;
        uint32_t index;
        uint8_t fast;
    } cases[] = {{35001, 35000, FlagClear}, {35002, 35001, FlagSet}, {1000, 999, FlagClear}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.period);
        machine().set_clock(std::make_unique<qvtest::PeriodicClock>(c.period));
        EXPECT_EQ(KT_CALCSPE(), c.index);
        // The first measurement used up reads of the clock, so the start gets a fresh one and
        // measures from the same position.
        machine().set_clock(std::make_unique<qvtest::PeriodicClock>(c.period));
        KT_DEINIT();
        ASSERT_EQ(init_engine(), 0);
        EXPECT_EQ(g_engine.fast_machine, c.fast);
    }
}

// The host clock over a host that moves on by one tick every reads_per_tick reads of the tick
// count (never when 0), read as low memory reads it.
class HostTickingEvery final : public pc::Clock {
  public:
    // The callback captures this, so the object must stay at one address, which the unique_ptr in
    // the test provides.
    explicit HostTickingEvery(uint64_t reads_per_tick)
        : reads_per_tick_(reads_per_tick), clock_([this](int64_t) {
              // The division turns reads into elapsed ticks, and the test for 0 both freezes the
              // clock and avoids dividing by zero.
              return Midday + (reads_per_tick_ == 0 ? 0 : reads_ / reads_per_tick_);
          }) {}
    pc::LocalDateTime now() override { return clock_.now(); }
    uint32_t ticks() override {
        // Counted before the clock is read, so the read in progress already contributes to the
        // tick it returns.
        ++reads_;
        return clock_.read_ticks();
    }
    bool take_midnight() override { return clock_.take_midnight(); }
    bool midnight_pending() override { return clock_.midnight_pending(); }

  private:
    // A whole number of days plus about half a day's ticks, which keeps the midnight wrap away
    // from the measurement.
    static constexpr uint64_t Midday = 20000 * uint64_t{pc::TicksPerDay} + 786521;
    uint64_t reads_per_tick_;
    uint64_t reads_ = 0;
    // Declared last because members are built in declaration order and the callback uses the two
    // above.
    pc::HostClock clock_;
};

TEST_F(Lifecycle, SpeedIndexOfTheHostClockIsFixedWhateverTheHostDoes) {
    // Frozen, slowed, and a fast host's real one (a read takes well under a microsecond, a
    // tick 55 ms).
    const struct {
        const char* host;
        uint64_t reads_per_tick;
    } cases[] = {{"frozen", 0}, {"slowed", uint64_t{1} << 30}, {"running", 200000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        machine().set_clock(std::make_unique<HostTickingEvery>(c.reads_per_tick));
        // Same rule as for the periodic clock, one less than the reads per tick. The reads per
        // tick are a constant of HostClock here, so the host's real speed has no influence.
        EXPECT_EQ(KT_CALCSPE(), pc::HostClock::BusyWaitReads - 1);
    }
}

// Both extremes must return instead of looping forever, and both give 0.
TEST_F(Lifecycle, SpeedMeasurementEndsWhateverTheClockDoes) {
    machine().set_clock(std::make_unique<pc::AdvancingClock>());
    EXPECT_EQ(KT_CALCSPE(), 0u); // the tick moves on every read: no loop completes
    machine().set_clock(std::make_unique<pc::ManualClock>());
    EXPECT_EQ(KT_CALCSPE(), 0u); // the tick never moves
}

TEST_F(Lifecycle, ProgramExitRemovesTheTemporaryFile) {
    // The statement runs in a child process, so std::exit does not end the test run. Exit code 2
    // reports a failed preparation, and std::_Exit skips the exit handlers in that case.
    EXPECT_EXIT(
        {
            if (init_engine() != 0 || files_in(host_temp()) != 1) std::_Exit(2);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    // Checked in the parent after the child has ended, so the file must have been removed during
    // the child's normal exit, without a call to KT_DEINIT.
    EXPECT_EQ(files_in(host_temp()), 0u);
}

} // namespace
