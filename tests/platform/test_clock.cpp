// The clocks and the tick count and midnight flag the BIOS data area shows from them.
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/low_memory.h"
#include "tests/support/machine_fixture.h"

namespace {

using pc::TicksPerDay;

TEST(Clock, TicksOfTimeOfDay) {
    const struct {
        uint8_t hour, minute, second;
        uint32_t want;
    } cases[] = {
        {0, 0, 0, 0},       {0, 0, 1, 18},         // 18.2 ticks in the first second
        {1, 0, 0, 65543},                          // 3600 x 1193182 / 65536
        {12, 0, 0, 786521}, {23, 59, 59, 1573024}, // the last whole second of the day
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << +c.hour << ":" << +c.minute << ":" << +c.second);
        EXPECT_EQ(pc::ticks_of_time(c.hour, c.minute, c.second), c.want);
        EXPECT_LT(pc::ticks_of_time(c.hour, c.minute, c.second, 99), TicksPerDay);
    }
}

TEST(Clock, ManualClockWrapsAtMidnightAndRaisesTheFlagOnce) {
    pc::ManualClock clock({2023, 12, 31, 0, 23, 59, 50, 0});
    EXPECT_FALSE(clock.midnight_pending());
    clock.set_ticks(TicksPerDay - 3);
    clock.advance_ticks(5);
    EXPECT_EQ(clock.ticks(), 2u);
    EXPECT_TRUE(clock.midnight_pending());
    const pc::LocalDateTime now = clock.now();
    EXPECT_EQ(now.year, 2024);
    EXPECT_EQ(now.month, 1);
    EXPECT_EQ(now.day, 1);
    EXPECT_EQ(now.weekday, 1); // 1 January 2024 was a Monday
    EXPECT_EQ(now.hour, 0);
    EXPECT_TRUE(clock.take_midnight());
    EXPECT_FALSE(clock.take_midnight());
}

TEST(Clock, ManualClockShowsItsTimeOfDay) {
    pc::ManualClock clock({2024, 2, 29, 0, 13, 45, 10, 0});
    const pc::LocalDateTime now = clock.now();
    EXPECT_EQ(now.weekday, 4); // a Thursday
    EXPECT_EQ(now.hour, 13);
    EXPECT_EQ(now.minute, 45);
    // Ticks are coarser than seconds: the second shown may lag by one.
    EXPECT_GE(now.second, 9);
    EXPECT_LE(now.second, 10);
    clock.advance_ticks(TicksPerDay);
    EXPECT_EQ(clock.now().month, 3);
    EXPECT_EQ(clock.now().day, 1);
}

TEST(Clock, AdvancingClockMovesOnEveryRead) {
    pc::AdvancingClock clock(2);
    const uint32_t first = clock.ticks();
    EXPECT_EQ(clock.ticks(), first + 2);
    EXPECT_EQ(clock.ticks(), first + 4);
}

TEST(Clock, HostClockStaysWithinADay) {
    pc::HostClock clock;
    EXPECT_LT(clock.ticks(), TicksPerDay);
    const pc::LocalDateTime now = clock.now();
    EXPECT_GE(now.year, 2020);
    EXPECT_LE(now.hour, 23);
}

// A host time that moves only when the test moves it, on HostClock's scale.
struct ManualHost {
    uint64_t ticks = 20000 * uint64_t{TicksPerDay} + 1000;
    pc::HostClock clock() {
        return pc::HostClock([this](int64_t) { return ticks; });
    }
};

// The count once the clock has looked at the host, which in a busy-wait it does at least every
// HostLookReads reads.
uint32_t seen(pc::HostClock& clock) {
    uint32_t ticks = 0;
    for (uint32_t read = 0; read < pc::HostClock::HostLookReads; ++read)
        ticks = clock.ticks();
    return ticks;
}

// Reads the count until it changes; returns the reads in this call that gave the first count.
// Right after a change that is one short of BusyWaitReads: the read that saw the change was
// the first of the run, which is what the machine-speed measurement counts on.
uint32_t reads_until_change(pc::HostClock& clock) {
    const uint32_t start = clock.ticks();
    uint32_t reads = 1;
    while (clock.ticks() == start)
        ++reads;
    return reads;
}

TEST(Clock, HostClockBusyWaitMovesOnByItselfUpToItsLead) {
    ManualHost host;
    pc::HostClock clock = host.clock();
    EXPECT_EQ(clock.ticks(), 1000u);
    // The first read above and 65,535 more give the host's count; the next one moves on.
    for (uint32_t read = 1; read < pc::HostClock::BusyWaitReads; ++read)
        ASSERT_EQ(clock.ticks(), 1000u);
    EXPECT_EQ(clock.ticks(), 1001u);
    for (uint32_t lead = 2; lead <= pc::HostClock::MaxLeadTicks; ++lead)
        ASSERT_EQ(reads_until_change(clock), pc::HostClock::BusyWaitReads - 1) << "lead " << lead;
    // At its lead the count waits for the host, however long the busy-wait, and then keeps
    // its lead.
    const uint32_t ahead = 1000 + pc::HostClock::MaxLeadTicks;
    for (uint32_t read = 0; read < 4 * pc::HostClock::BusyWaitReads; ++read)
        ASSERT_EQ(clock.ticks(), ahead);
    host.ticks += 1;
    EXPECT_EQ(seen(clock), ahead + 1);
}

TEST(Clock, HostClockFollowsTheHostAndNeverGoesBackForIt) {
    ManualHost host;
    pc::HostClock clock = host.clock();
    EXPECT_EQ(reads_until_change(clock), pc::HostClock::BusyWaitReads);
    EXPECT_EQ(clock.ticks(), 1001u);
    host.ticks += 1; // the host catches up unseen
    EXPECT_EQ(seen(clock), 1001u);
    host.ticks += 5;
    EXPECT_EQ(seen(clock), 1006u);
    // A host move starts a new count of reads in a row.
    for (int read = 0; read < 1000; ++read)
        clock.ticks();
    host.ticks += 1;
    EXPECT_EQ(seen(clock), 1007u);
    const uint32_t rest = reads_until_change(clock);
    EXPECT_LT(rest, pc::HostClock::BusyWaitReads);
    EXPECT_GT(rest, pc::HostClock::BusyWaitReads - pc::HostClock::HostLookReads);
    // A host clock set back further than the lead is followed.
    host.ticks -= 500;
    EXPECT_EQ(seen(clock), 507u);
    EXPECT_FALSE(clock.midnight_pending());
}

TEST(Clock, HostClockReadAsLowMemoryGivesWhatItsTicksGive) {
    // Twin clocks over one host: one read through ticks(), one through read_ticks(). The host
    // ticks every so many reads, faster and slower than a busy-wait moves on by itself, is set
    // back, and wraps midnight; the flag is looked at in the middle of runs of repeats.
    const struct {
        uint64_t reads_per_tick;
        int64_t jump; // the host's move as the phase starts
        uint32_t reads;
    } phases[] = {
        {200000, 0, 400000},    {997, 0, 20000},   {1, 0, 500},   {0, 0, 70000},
        {100003, -100, 300000}, {5003, 0, 400000}, {63, 0, 5000}, {65, 0, 5000},
    };
    uint64_t reads = 0, phase_start = 0, reads_per_tick = 0;
    int64_t offset = 20001 * int64_t{TicksPerDay} - 120;
    auto host = [&](int64_t) {
        const uint64_t elapsed = reads_per_tick == 0 ? 0 : (reads - phase_start) / reads_per_tick;
        return static_cast<uint64_t>(offset) + elapsed;
    };
    pc::HostClock plain(host), fast(host);
    uint32_t previous = plain.ticks();
    fast.read_ticks();
    bool wrapped = false, went_back = false;
    for (const auto& phase : phases) {
        offset = static_cast<int64_t>(host(0)) + phase.jump;
        phase_start = reads;
        reads_per_tick = phase.reads_per_tick;
        for (uint32_t read = 0; read < phase.reads; ++read, ++reads) {
            const uint32_t count = plain.ticks();
            ASSERT_EQ(fast.read_ticks(), count) << "read " << reads;
            wrapped = wrapped || count + TicksPerDay / 2 < previous;
            went_back = went_back || (count < previous && count + TicksPerDay / 2 >= previous);
            previous = count;
            if (read % 4099 == 17) {
                ASSERT_EQ(fast.take_midnight(), plain.take_midnight()) << reads;
            }
            if (read % 9973 == 5) {
                ASSERT_EQ(fast.midnight_pending(), plain.midnight_pending());
            }
        }
    }
    EXPECT_TRUE(wrapped);
    EXPECT_TRUE(went_back);
}

TEST(Clock, HostClockRaisesTheMidnightFlagOnceWhenTheCountWraps) {
    const struct {
        const char* how;
        bool busy_wait;
    } cases[] = {{"host", false}, {"busy-wait ahead of the host", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        ManualHost host;
        host.ticks = 20001 * uint64_t{TicksPerDay} - 1; // the last tick of a day
        pc::HostClock clock = host.clock();
        EXPECT_EQ(clock.ticks(), TicksPerDay - 1);
        if (c.busy_wait)
            EXPECT_EQ(reads_until_change(clock), pc::HostClock::BusyWaitReads - 1);
        else
            host.ticks += 1;
        EXPECT_EQ(seen(clock), 0u);
        EXPECT_TRUE(clock.midnight_pending());
        EXPECT_TRUE(clock.take_midnight());
        // The host reaching the same midnight later raises no second flag.
        host.ticks = 20001 * uint64_t{TicksPerDay} + 3;
        EXPECT_EQ(seen(clock), 3u);
        EXPECT_FALSE(clock.take_midnight());
    }
}

TEST(Clock, HostClockWaitPolledInATightLoopLastsNearlyItsHostTime) {
    // A host whose tick lasts 200,000 reads of the count: busy-waits keep moving the count on,
    // and the wait may end early in host time only by the lead.
    constexpr uint32_t ReadsPerHostTick = 200000;
    constexpr uint32_t WaitTicks = 91; // five seconds
    uint64_t reads = 0;
    const uint64_t host_start = 20000 * uint64_t{TicksPerDay};
    pc::HostClock clock([&](int64_t) { return host_start + reads / ReadsPerHostTick; });
    auto read = [&] {
        ++reads;
        return clock.ticks();
    };
    const uint32_t start = read();
    while (read() - start < WaitTicks) {
    }
    const uint64_t host_elapsed = reads / ReadsPerHostTick;
    EXPECT_GE(host_elapsed, WaitTicks - pc::HostClock::MaxLeadTicks);
    EXPECT_LT(host_elapsed, WaitTicks);
}

TEST(LowMemory, TickCountAndMidnightFlagFollowTheClock) {
    qvtest::FreshMachine pc;
    pc.clock().set_ticks(TicksPerDay - 1);
    EXPECT_EQ(lowmem::peek32(lowmem::TickCount), TicksPerDay - 1);
    EXPECT_EQ(lowmem::peek8(lowmem::MidnightFlag), 0);
    pc.clock().advance_ticks(1);
    EXPECT_EQ(lowmem::peek16(lowmem::TickCount), 0);
    EXPECT_EQ(lowmem::peek8(lowmem::MidnightFlag), 1);
    // Clearing the flag, as a time-of-day read does, takes it for good.
    lowmem::poke8(lowmem::MidnightFlag, 0);
    EXPECT_EQ(lowmem::peek8(lowmem::MidnightFlag), 0);
    // A read of the high word alone is just as current.
    pc.clock().set_ticks(0x12345);
    EXPECT_EQ(lowmem::peek16({0x0040, 0x006E}), 0x0001);
}

TEST(LowMemory, PlainBytesAndThePort) {
    qvtest::FreshMachine pc;
    lowmem::poke8(lowmem::MotorOffCounter, 0x24);
    EXPECT_EQ(lowmem::peek8(lowmem::MotorOffCounter), 0x24);
    EXPECT_EQ(pc.machine().memory[0x440], 0x24);
    lowmem::poke16({0x0000, 0x0078}, 0x0122);
    EXPECT_EQ(lowmem::peek16({0x0000, 0x0078}), 0x0122);
    // Segment arithmetic: 0040:0122 and 0000:0522 are the same byte.
    lowmem::poke8(lowmem::DosDiskBaseTable, 0xAB);
    EXPECT_EQ(lowmem::peek8({0x0000, 0x0522}), 0xAB);
    ports::out8(ports::FloppyDigitalOutput, 0x2D);
    EXPECT_EQ(pc.machine().digital_output, 0x2D);
    ports::out8(0x3F0, 0x00);
    EXPECT_EQ(pc.machine().digital_output, 0x2D);
}

} // namespace
