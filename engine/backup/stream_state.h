#pragma once
// Resume state of the backup file stream (g_engine.stream), written only by the stream's files.
// The step states are -1 when idle; the snapshot saves the first group word by word.
#include <cstdint>

struct StreamState {
    int16_t begin_state = -1;      // KT_BFILEBE
    int16_t block_state = -1;      // KT_BFILEBA
    int16_t end_state = -1;        // KT_BFILEEN
    int16_t emit_state = -1;       // kt_EmitToVolume
    uint16_t block_length = 0;
    uint16_t emit_space = 0;
    uint16_t emit_remaining = 0;
    uint16_t emit_offset = 0;
    uint16_t ahead_pos = 8192;     // read-ahead in input_buf: next byte, 8,192 = empty
    uint16_t ahead_count = 0;
    uint16_t file_crc = 0;         // running CRC-16 of the current file
    uint8_t end_of_input = 0;      // nonzero once the current file's data is complete
    uint8_t trial = 0;             // compression trial in progress
};
