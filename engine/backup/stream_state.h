#pragma once
// Resume state of the backup file stream (g_engine.stream), written only by the stream's files
// and the snapshot. The step states are -1 when idle; the snapshot saves the first eight words
// in this order, then the read-ahead position and fill.
#include <cstdint>

#include "engine/core/kt_contract.h"

// ahead_pos when the read-ahead in input_buf holds nothing.
constexpr uint16_t AheadEmpty = 8192;

// begin_state, KT_BFILEBE's step.
constexpr int16_t BeginIdle = KtStepIdle; // no file opened: the next call opens one
constexpr int16_t BeginRecordPending = 0; // the file's record is still to go into the stream
// As pending, after the trailer of the stored file before it, which the file's crc holds.
constexpr int16_t BeginTrailerHeld = 1;
// block_state, KT_BFILEBA's step.
constexpr int16_t BlockReadNext = KtStepIdle; // the next call reads a block
constexpr int16_t BlockEmitPending = 0; // the block in output_buf is still to go into the stream
constexpr int16_t BlockEmitted = 1;     // it went in
// end_state, KT_BFILEEN's step.
constexpr int16_t EndFirstCall = KtStepIdle; // the source is still to be closed
constexpr int16_t EndTrailerPending = 0;     // the trailer is still to go into the stream
// emit_state, where kt_EmitToVolume stands in a run of bytes.
constexpr int16_t EmitIdle = KtStepIdle; // no run under way
constexpr int16_t EmitRedoWhole = 0;     // the whole run's write failed: it is written again
constexpr int16_t EmitWholeSent = 1;     // the whole run went out and wrote a track: done next
constexpr int16_t EmitRedoPiece = 2;     // a piece's write failed: it is written again
constexpr int16_t EmitNextPiece = 3;     // a piece wrote a track or the volume filled: the rest
                                         // goes on in the room the writer has then

struct StreamState {
    int16_t begin_state = BeginIdle;
    int16_t block_state = BlockReadNext;
    int16_t end_state = EndFirstCall;
    int16_t emit_state = EmitIdle;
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
    // Set while a stored file's trailer is the last piece of the volume: the volume must not
    // end there while the set goes on, or the restore side takes the trailer for data.
    uint8_t trailer_ends_data = 0;

    // The volume that the snapshot in the temporary file begins: KT_BRESTST makes it the
    // wanted volume again. 0 while no snapshot has been saved.
    uint16_t snapshot_volume = 0;
};
