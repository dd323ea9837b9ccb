// The clocks and the tick count and midnight flag the BIOS data area shows from them.
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/low_memory.h"
#include "tests/support/machine_fixture.h"

namespace {

using pc::TicksPerDay;

TEST(Clock, TicksOfTimeOfDay) {
    const struct { uint8_t hour, minute, second; uint32_t want; } cases[] = {
        {0, 0, 0, 0},
        {0, 0, 1, 18},             // 18.2 ticks in the first second
        {1, 0, 0, 65543},          // 3600 x 1193182 / 65536
        {12, 0, 0, 786521},
        {23, 59, 59, 1573024},     // the last whole second of the day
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
    EXPECT_EQ(now.weekday, 1);  // 1 January 2024 was a Monday
    EXPECT_EQ(now.hour, 0);
    EXPECT_TRUE(clock.take_midnight());
    EXPECT_FALSE(clock.take_midnight());
}

TEST(Clock, ManualClockShowsItsTimeOfDay) {
    pc::ManualClock clock({2024, 2, 29, 0, 13, 45, 10, 0});
    const pc::LocalDateTime now = clock.now();
    EXPECT_EQ(now.weekday, 4);  // a Thursday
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

}  // namespace
