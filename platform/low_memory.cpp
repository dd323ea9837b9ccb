// Real-mode memory of the current machine. The tick count and midnight flag live in the
// clock; the bytes in memory are brought up to date whenever a read touches them, so the
// engine sees them move as a BIOS timer interrupt would move them.
#include "platform/low_memory.h"

#include "platform/bytes.h"
#include "platform/machine.h"

namespace lowmem {
namespace {

constexpr uint32_t TickCountBytes = 4;
constexpr uint32_t MidnightFlagBytes = 1;
constexpr uint32_t AddressMask = pc::RealModeMemoryBytes - 1; // addresses wrap at 1 MiB

bool overlaps(uint32_t start, uint32_t size, uint32_t field, uint32_t field_size) {
    return start < field + field_size && field < start + size;
}

void sync_time(pc::Machine& machine, uint32_t start, uint32_t size) {
    if (overlaps(start, size, TickCount.linear(), TickCountBytes)) detail::sync_tick_count();
    if (overlaps(start, size, MidnightFlag.linear(), MidnightFlagBytes))
        machine.memory[MidnightFlag.linear()] = machine.clock().midnight_pending() ? 1 : 0;
}

uint8_t& byte_at(uint32_t linear) {
    return pc::current().memory[linear & AddressMask];
}

void store(FarPtr at, uint32_t size, uint32_t value) {
    const uint32_t start = at.linear() & AddressMask;
    for (uint32_t i = 0; i < size; ++i)
        byte_at(start + i) = static_cast<uint8_t>(value >> (8 * i));
    // Clearing the midnight flag takes it from the clock, as reading the time through the
    // BIOS does; otherwise the next read would raise it again.
    if (overlaps(start, size, MidnightFlag.linear(), MidnightFlagBytes) &&
        byte_at(MidnightFlag.linear()) == 0)
        pc::current().clock().take_midnight();
}

} // namespace

pc::Clock* detail::current_clock = nullptr;

uint32_t detail::sync_tick_count() {
    pc::Machine& machine = pc::current();
    const uint32_t ticks = machine.clock().read_ticks();
    store_le32(&machine.memory[TickCount.linear()], ticks);
    return ticks;
}

// The machine is looked up once per read.
uint32_t detail::load(FarPtr at, uint32_t size) {
    pc::Machine& machine = pc::current();
    const uint32_t start = at.linear() & AddressMask;
    sync_time(machine, start, size);
    uint32_t value = 0;
    for (uint32_t i = 0; i < size; ++i)
        value |= uint32_t{machine.memory[(start + i) & AddressMask]} << (8 * i);
    return value;
}

void poke8(FarPtr at, uint8_t value) {
    store(at, 1, value);
}
void poke16(FarPtr at, uint16_t value) {
    store(at, 2, value);
}
void poke32(FarPtr at, uint32_t value) {
    store(at, 4, value);
}

} // namespace lowmem
