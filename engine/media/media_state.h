#pragma once
// State private to the media layer's algorithms (g_engine.writer, .format, .wait), written
// only by the media files. Step states are -1 when idle.
#include <cstdint>

// Volume writer.
struct WriterState {
    int16_t writer_state = -1;
};

// Whole-disk formatter.
struct FormatState {
    int16_t format_state = -1;
    uint16_t format_cylinder = 0;
    uint16_t format_head = 0;
};

// Waiting for a disk to be inserted or removed.
struct WaitState {
    int16_t wait_state = -1;
    uint32_t start_ticks = 0;
};
