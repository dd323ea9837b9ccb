#pragma once
// Resume state of the backup file stream (g_engine.stream), written only by the stream's files
// and the snapshot. The step states are -1 when idle; the snapshot saves the first eight words
// in this order, then the read-ahead position and fill.
#include <cstdint>

// ahead_pos when the read-ahead in input_buf holds nothing.
constexpr uint16_t AheadEmpty = 8192;

struct StreamState {
    int16_t begin_state = -1;        // KT_BFILEBE: -1 no file opened, 0 record pending, 1 as 0,
                                     // the stored file's trailer before it held in file_crc
    int16_t block_state = -1;        // KT_BFILEBA: -1 read next, 0 emission pending, 1 emitted
    int16_t end_state = -1;          // KT_BFILEEN: -1 first call, 0 trailer pending
    int16_t emit_state = -1;         // kt_EmitToVolume: -1 idle, 0-3 resume points
    uint16_t block_length = 0;       // bytes of the data block in output_buf
    uint16_t emit_space = 0;         // room in the current track when the piece was cut
    uint16_t emit_remaining = 0;     // bytes of the emission not yet handed over
    uint16_t emit_offset = 0;        // bytes of the emission already handed over
    uint16_t ahead_pos = AheadEmpty; // next read-ahead byte in input_buf
    uint16_t ahead_count = 0;        // bytes of read-ahead in input_buf
    uint16_t trial_pos = 0;          // next trial byte in input_buf
    uint16_t trial_count = 0;        // trial bytes in input_buf
    uint16_t trial_output = 0;       // bytes of the trial's stream in output_buf
    uint16_t trial_end = 256;        // what the trial source gives after its bytes (SourceEnd)
    uint16_t file_crc = 0;           // running CRC-16 of the current file
    uint8_t end_of_input = 0;        // nonzero once the current file's data is complete
    // Set while a stored file's trailer is the last piece of the volume: the volume must not
    // end there while the set goes on, or the restore side takes the trailer for data.
    uint8_t trailer_ends_data = 0;

    // The volume that the snapshot in the temporary file begins: KT_BRESTST makes it the
    // wanted volume again. 0 while no snapshot has been saved.
    uint16_t snapshot_volume = 0;
};
