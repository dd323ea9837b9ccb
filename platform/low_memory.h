#pragma once
// Real-mode memory of the emulated PC (interrupt vectors, BIOS data area, the DOS Disk Base
// Table area) and the floppy controller's digital output register.
#include <cstdint>

#include "platform/clock.h"

struct FarPtr {
    uint16_t segment = 0;
    uint16_t offset = 0;
    constexpr uint32_t linear() const { return (uint32_t{segment} << 4) + offset; }
    friend constexpr bool operator==(FarPtr, FarPtr) = default;
};

namespace lowmem {

constexpr FarPtr MotorOffCounter{0x0040, 0x0040};
constexpr FarPtr TickCount{0x0040, 0x006C}; // 32-bit ticks since midnight
constexpr FarPtr MidnightFlag{0x0040, 0x0070};
constexpr FarPtr DosDiskBaseTable{0x0040, 0x0122}; // 0000:0522
constexpr uint8_t DiskBaseTableVector = 0x1E;
constexpr uint32_t TicksPerDay = 0x1800B0;

namespace detail {
// The current machine's clock, null while none is current; pc::set_current and
// Machine::set_clock keep it, so that a read of the tick count needs nothing of the machine.
extern pc::Clock* current_clock;

// Any read but the tick count's own.
uint32_t load(FarPtr at, uint32_t size);
// Reads the clock and brings the tick count's bytes in memory up to date.
uint32_t sync_tick_count();

// A busy-wait reads the tick count hundreds of thousands of times: the read is inline, and as
// a rule the clock answers it with a count it said ahead, which the bytes in memory already
// hold from the read that said it.
inline uint32_t read_tick_count() {
    uint32_t count = 0;
    if (current_clock != nullptr && current_clock->take_repeat(count)) return count;
    return sync_tick_count();
}
} // namespace detail

// Reading the tick count or midnight flag first brings them up to date with the clock.
inline uint8_t peek8(FarPtr at) {
    return static_cast<uint8_t>(detail::load(at, 1));
}
inline uint16_t peek16(FarPtr at) {
    if (at == TickCount) return static_cast<uint16_t>(detail::read_tick_count());
    return static_cast<uint16_t>(detail::load(at, 2));
}
inline uint32_t peek32(FarPtr at) {
    if (at == TickCount) return detail::read_tick_count();
    return detail::load(at, 4);
}
void poke8(FarPtr at, uint8_t value);
void poke16(FarPtr at, uint16_t value);
void poke32(FarPtr at, uint32_t value);

} // namespace lowmem

namespace ports {

constexpr uint16_t FloppyDigitalOutput = 0x3F2;

void out8(uint16_t port, uint8_t value);
uint8_t in8(uint16_t port);

} // namespace ports
