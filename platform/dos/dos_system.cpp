// DOS version, date and time, the disk transfer address and the interrupt vector table.
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/dos/dos_internal.h"
#include "platform/machine.h"

namespace dos {

namespace {
constexpr uint32_t VectorBytes = 4; // offset, then segment
}

Version version() {
    return detail::state().version;
}

// All fields come from one clock reading, so they agree; a date and a time taken by two calls may
// fall on either side of midnight.
Date get_date() {
    const pc::LocalDateTime now = pc::current().clock().now();
    return {now.year, now.month, now.day, now.weekday};
}

Time get_time() {
    const pc::LocalDateTime now = pc::current().clock().now();
    return {now.hour, now.minute, now.second, now.hundredths};
}

uint8_t* get_transfer_address() {
    return detail::state().transfer_address;
}

void set_transfer_address(uint8_t* dta) {
    detail::state().transfer_address = dta;
}

// Entry 0x21 starts at byte 0x84 of memory: its offset is at 0x84 and its segment at 0x86, so the
// second word is read first to fill the segment.
FarPtr get_vector(uint8_t number) {
    const uint8_t* entry = pc::current().memory.data() + uint32_t{number} * VectorBytes;
    return {load_le16(entry + 2), load_le16(entry)};
}

void set_vector(uint8_t number, FarPtr handler) {
    uint8_t* entry = pc::current().memory.data() + uint32_t{number} * VectorBytes;
    store_le16(entry, handler.offset);
    store_le16(entry + 2, handler.segment);
}

} // namespace dos
