// Waiting for a disk to go in or come out: time-outs, how often the drive is looked at, and
// waits across midnight.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "engine/core/engine_state.h"
#include "engine/core/kt_api.h"
#include "engine/media/disk_wait.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "tests/support/engine_fixture.h"

namespace {

constexpr int16_t Failed = -1;

// A clock that stands still for the first read after it was set, and then moves one tick per
// read, so that the engine's calculation of elapsed time sees exactly the tick the test chose
// while the motor's spin-up wait still ends.
class SettledClock final : public pc::ManualClock {
  public:
    uint32_t ticks() override {
        const uint32_t now = ManualClock::ticks();
        if (reads_++ > 0) advance_ticks(1);
        return now;
    }
    void settle(uint32_t ticks) {
        set_ticks(ticks);
        reads_ = 0;
    }

  private:
    uint32_t reads_ = 0;
};

class DiskWait : public EngineFixture {
  protected:
    qvtest::MachineOptions machine_options() const override {
        return {.clock = qvtest::ClockKind::Advancing};
    }

    void SetUp() override {
        EngineFixture::SetUp();
        ASSERT_EQ(init_engine(3), 0);
        auto clock = std::make_unique<SettledClock>();
        clock_ = clock.get();
        machine().set_clock(std::move(clock));
        machine().bios_log.clear();
    }

    // Calls at a chosen tick and tells whether the call looked at the drive.
    int16_t insert_at(uint32_t ticks, int16_t timeout = 30) {
        clock_->settle(ticks);
        return KT_INSERTW(timeout, 0);
    }
    int16_t remove_at(uint32_t ticks, int16_t timeout = 30) {
        clock_->settle(ticks);
        return KT_REMOVEW(timeout, 0);
    }
    void empty_drive() { machine().bays[0].medium.reset(); }

    SettledClock* clock_ = nullptr;
};

TEST_F(DiskWait, TimeOutInTicks) {
    const struct {
        int16_t seconds;
        uint16_t ticks;
    } cases[] = {
        {30, 546},     {0, 0},         {1, 18},
        {3599, 65523}, {3600, 65523}, // would wrap to 5 ticks in 16 bits
        {-1, 0},       {32767, 65523},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.seconds << " s");
        EXPECT_EQ(kt_WaitLimitTicks(c.seconds), c.ticks);
    }
}

TEST_F(DiskWait, ADiskInTheDriveIsFoundAtOnceFormattedOrNot) {
    for (const auto formatting : {media::Formatting::Formatted, media::Formatting::Blank}) {
        fresh().mount_quietly(0, media::make_memory_medium(media::DiskType::Mb144, formatting),
                              pc::DriveType::Mb144);
        machine().bios_log.clear();
        EXPECT_EQ(insert_at(1000, 0), KtWaitHappened);
        ASSERT_EQ(machine().bios_log.size(), 2u); // reset, then verify sector 1 of track 0
        EXPECT_EQ(machine().bios_log[0].service, bios::Service::Reset);
        EXPECT_EQ(machine().bios_log[1].service, bios::Service::Verify);
        EXPECT_EQ(machine().bios_log[1].sector, 1);
        EXPECT_EQ(machine().bios_log[1].count, 1);
        EXPECT_EQ(g_engine.wait.wait_state, -1);
    }
}

TEST_F(DiskWait, PollsAtMostOnceASecond) {
    empty_drive();
    const uint32_t start = 5000;
    ASSERT_EQ(insert_at(start), KtWaitPending);
    const uint32_t last_poll = g_engine.wait.wait_last_poll_ticks; // includes the spin-up
    for (uint32_t later = 0; later <= WaitPollQuietTicks; ++later) {
        machine().bios_log.clear();
        EXPECT_EQ(insert_at(start + last_poll + later), KtWaitPending);
        EXPECT_TRUE(machine().bios_log.empty()) << later << " ticks after the last poll";
    }
    machine().bios_log.clear();
    EXPECT_EQ(insert_at(start + last_poll + WaitPollQuietTicks + 1), KtWaitPending);
    EXPECT_EQ(machine().bios_log.size(), 2u);

    // A disk put in is seen at the next look.
    fresh().mount_quietly(0, media::make_memory_medium(media::DiskType::Mb144),
                          pc::DriveType::Mb144);
    EXPECT_EQ(insert_at(start + last_poll + WaitPollQuietTicks + 5), KtWaitPending); // too soon
    EXPECT_EQ(insert_at(start + last_poll + 2 * WaitPollQuietTicks + 2), KtWaitHappened);
}

TEST_F(DiskWait, TimesOutAfterTheLimit) {
    empty_drive();
    const uint16_t dos_error = g_engine.dos_error;
    ASSERT_EQ(insert_at(100), KtWaitPending);
    EXPECT_EQ(insert_at(100 + 545), KtWaitPending);
    EXPECT_EQ(insert_at(100 + 546), Failed);
    EXPECT_EQ(KTERROR(), 307);
    EXPECT_EQ(g_engine.dos_error, dos_error); // the statuses seen while looking are no errors
    // The failed wait is over: the next call starts a new one.
    EXPECT_EQ(insert_at(100 + 547), KtWaitPending);

    // With no time at all, the second call times out even at the same tick.
    KT_INSERTW(0, KtModeAbandon);
    ASSERT_EQ(insert_at(2000, 0), KtWaitPending);
    EXPECT_EQ(insert_at(2000, 0), Failed);
    EXPECT_EQ(KTERROR(), 307);
}

// The tick count starts again at 0 after midnight. DOS clears the midnight flag whenever it is
// asked for the date or time, so the wait must not depend on it.
TEST_F(DiskWait, MeasuresAcrossMidnight) {
    empty_drive();
    const uint32_t start = pc::TicksPerDay - 100;
    ASSERT_EQ(insert_at(start), KtWaitPending);
    EXPECT_EQ(insert_at(445), KtWaitPending); // 545 ticks: not yet
    EXPECT_EQ(insert_at(446), Failed);        // 546 ticks
    EXPECT_EQ(KTERROR(), 307);
}

TEST_F(DiskWait, RemovalIsSeenAsNotReadyOrDiskChanged) {
    ASSERT_EQ(remove_at(100), KtWaitPending); // the disk is still in
    machine().bays[0].change_pending = true;  // taken out and put back: 06h
    EXPECT_EQ(remove_at(200), KtWaitHappened);

    ASSERT_EQ(remove_at(300), KtWaitPending);
    empty_drive();
    EXPECT_EQ(remove_at(400), KtWaitHappened);

    // An unformatted disk still in the drive is not gone.
    fresh().mount_quietly(
        0, media::make_memory_medium(media::DiskType::Mb144, media::Formatting::Blank),
        pc::DriveType::Mb144);
    EXPECT_EQ(remove_at(500), KtWaitPending);
    EXPECT_EQ(remove_at(600), KtWaitPending);
}

TEST_F(DiskWait, BothWaitsShareOneClock) {
    empty_drive();
    ASSERT_EQ(insert_at(100), KtWaitPending);
    // A removal wait called meanwhile continues the insertion's clock.
    EXPECT_EQ(remove_at(100 + 546), Failed);
    EXPECT_EQ(KTERROR(), 307);
}

TEST_F(DiskWait, ModeMinusOneEndsTheWait) {
    empty_drive();
    ASSERT_EQ(insert_at(100), KtWaitPending);
    machine().bios_log.clear();
    EXPECT_EQ(KT_INSERTW(30, KtModeAbandon), 0);
    EXPECT_TRUE(machine().bios_log.empty());
    // A new wait starts with a fresh clock and looks at the drive at once.
    EXPECT_EQ(insert_at(100 + 600), KtWaitPending);
    EXPECT_EQ(machine().bios_log.size(), 2u);
    EXPECT_EQ(insert_at(100 + 600 + 545), KtWaitPending);
}

TEST_F(DiskWait, NotInitialised) {
    KT_DEINIT();
    g_engine.error = 0;
    EXPECT_EQ(KT_INSERTW(30, 0), Failed);
    EXPECT_EQ(KTERROR(), 100);
    g_engine.error = 0;
    EXPECT_EQ(KT_REMOVEW(30, KtModeAbandon), Failed);
    EXPECT_EQ(KTERROR(), 100);
    EXPECT_TRUE(machine().bios_log.empty());
}

} // namespace
