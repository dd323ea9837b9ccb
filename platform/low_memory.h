#pragma once
// Real-mode memory of the emulated PC (interrupt vectors, BIOS data area, the DOS Disk Base
// Table area) and the floppy controller's digital output register.
#include <cstdint>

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

// Reading the tick count or midnight flag first brings them up to date with the clock.
uint8_t peek8(FarPtr at);
uint16_t peek16(FarPtr at);
uint32_t peek32(FarPtr at);
void poke8(FarPtr at, uint8_t value);
void poke16(FarPtr at, uint16_t value);
void poke32(FarPtr at, uint32_t value);

} // namespace lowmem

namespace ports {

constexpr uint16_t FloppyDigitalOutput = 0x3F2;

void out8(uint16_t port, uint8_t value);
uint8_t in8(uint16_t port);

} // namespace ports
