#pragma once
// State of the restore readers (g_engine.restore), written only by the restore files.
// Step states are -1 when idle.
#include <cstdint>

struct RestoreState {
    int16_t header_state = -1;     // KT_RREADHE
    int16_t file_state = -1;       // KT_RFILERE
    uint8_t dta_record[42] = {};   // the current file as a search record (KT_FILEDTA)
};
