#pragma once
// Method 3: run-length coding with the escape byte DFh. Each call of the compressor fills one
// output block, each call of the expander one output buffer; both keep their few bytes of
// state in g_engine.rle between calls and need no work memory.
#include <cstdint>

#include "engine/codec/expand.h"

constexpr uint16_t Compress3MinimumCapacity = 7;

// Compresses from source into buffer until the block is nearly full or the stream has ended.
// count receives the bytes written, ended 1 when the end marker was written. 0, or -1 when
// the buffer is missing, capacity is below Compress3MinimumCapacity or the source failed (it
// has set the error); a failure drops the stream.
int16_t kt_Compress3(ByteSource source, uint8_t* buffer, uint16_t capacity, uint16_t& count,
                     uint8_t& ended);

// Expands from source into buffer until the buffer is full or the source reports the end of a
// volume's data (ended 0), or the stream ends (ended 1: the end marker, or the source's end of
// data). 0, or -1 on a missing source or buffer or a source failure.
int16_t kt_Expand3(ByteSource source, uint8_t* buffer, uint16_t capacity, uint16_t& count,
                   uint8_t& ended);

void kt_Compress3Reset();
void kt_Expand3Reset();

// Write or read the compressor's 4-byte state (fresh, run, count, pending) at the DOS file's
// current position. Result true on success.
bool kt_SaveCompress3(uint16_t handle);
bool kt_LoadCompress3(uint16_t handle);
