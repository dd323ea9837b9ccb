#pragma once
// State private to the media layer's algorithms (g_engine.writer, .format, .wait), written
// only by the media files. Step states are -1 when idle.
#include <cstdint>

// Volume writer: the track being filled and the resume point of a failed format or write.
struct WriterState {
    int16_t writer_state = -1;     // -1 idle, 0 format and write the track, 1 write it again
    uint16_t track_data_start = 0; // byte offset in track_buf of start_sector
    uint16_t track_fill = 0;       // fill position in track_buf, counted from sector 1
    uint16_t track_free = 0;       // bytes the current track can still take
    // Step flags of one writer call, kept across a failed call so that its repeat resumes.
    uint8_t track_written = 0x00;
    uint8_t format_attempted = 0x00;
    uint8_t track_formatted = 0x00;
};

// Whole-disk formatter.
struct FormatState {
    int16_t format_state = -1;
    uint16_t format_cylinder = 0;
    uint16_t format_head = 0;
};

// Waiting for a disk to be inserted or removed. Times are BIOS ticks, measured on the 32-bit
// tick count, so that a wait across midnight needs no help from the midnight flag.
struct WaitState {
    int16_t wait_state = -1;           // -1 no wait under way, 0 a wait is under way
    uint16_t wait_limit_ticks = 0;     // time-out
    uint32_t wait_start_ticks = 0;     // tick count when the wait started
    uint32_t wait_last_poll_ticks = 0; // ticks elapsed at the last look at the drive
};
