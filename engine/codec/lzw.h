#pragma once
// Method 1: LZW with 9- to 12-bit codes and explicit control codes. Each call of the compressor
// fills one output block; each call of the expander fills one output buffer. Both keep what
// they need to go on in g_engine.lzw and hold their table in work memory only while a stream
// is open.
#include <cstdint>

#include "engine/codec/expand.h"

// The smallest block in which the compressor can open a stream and still end the block: the
// first reset code must leave the block open (with fewer than 6 bytes it would close it).
constexpr uint16_t Compress1MinimumCapacity = 6;

// Compresses from source into buffer until the block is full or the stream has ended.
// count receives the block's length (a partly filled last byte counts), ended 1 when the
// stream's end code was written. A source that pauses (SourcePaused) leaves the block open:
// count is then the length that ending the stream there would give (those bytes are in
// buffer), ended 0, and the next call, with the same buffer and capacity, goes on with the
// block as if the source had never paused. 0, or -1 when the buffer is missing or smaller than
// Compress1MinimumCapacity, no work memory is free for the dictionary (error left alone), the
// dictionary cannot be locked (1901) or the source failed (the source has set the error).
// A failure drops the stream and gives the dictionary back.
int16_t kt_Compress1(ByteSource source, uint8_t* buffer, uint16_t capacity, uint16_t& count,
                     uint8_t& ended);

// Expands from source into buffer until the buffer is full, the source reports the end of a
// volume's data (ended 0; call again after the volume change) or the end code (ended 1).
// 0, or -1 on a missing source or buffer, no work memory (error left alone), a lock failure
// (1901), a source failure, or a stream that is not one this compressor can write (a code
// beyond the next entry, a width past 12 bits, a full table, the data ending inside a code).
int16_t kt_Expand1(ByteSource source, uint8_t* buffer, uint16_t capacity, uint16_t& count,
                   uint8_t& ended);

// Abandon an open stream: give the table back and become fresh.
void kt_Compress1Reset();
void kt_Expand1Reset();

// Write or read the compressor's state at the DOS file's current position: 12 bytes, then the
// 20,480-byte dictionary when a stream is open. Loading an open stream reads the dictionary
// into the one the compressor holds, or into a new one when that stream has ended since;
// loading a fresh state gives a held one back. Result true on success; a failed load leaves
// the compressor fresh.
bool kt_SaveCompress1(uint16_t handle);
bool kt_LoadCompress1(uint16_t handle);
