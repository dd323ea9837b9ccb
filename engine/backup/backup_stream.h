#pragma once
// The backup file stream: file records, data blocks (stored, method 1 or method 3, enciphered
// when encryption is on), CRC trailers and the per-volume record index. KT_BFILEBE, KT_BFILEBA,
// KT_BFILEEN, KT_BFLUSH and KT_RESETAR are declared in kt_api.h; the routines here are their
// steps, shared by the stream's two files and the tests.
#include <cstdint>

#include "engine/codec/expand.h"
#include "engine/layout/set_format.h"

// Hands length bytes at data to the volume writer, cut at track ends. Result 2 when all are
// taken, 7 or 8 after a track was written (or formatted and written), 6 when the volume is
// full, -1 on a writer failure, 0 for mode -1 (the pending emission is dropped). Until it gives
// 2, 0 or -1 after which the caller gives up, every call must pass the same data and length;
// emit_state and its fields keep where it stands.
int16_t kt_EmitToVolume(const uint8_t* data, uint16_t length, int16_t mode);

// Bytes the current volume can still take, 0 once it is full.
uint32_t kt_VolumeSpace();

// Ends the current volume where it stands: the partly filled track is written and the volume
// counts as full, so that the next bytes go to the next volume. Result 6, or -1 when the
// track write failed (repeat the call to retry it).
int16_t kt_EndVolumeEarly();

// The compression trial over the first 2,048 bytes of the open source file (input_buf and
// output_buf must be locked through kt_StreamBuffers). Result the method for the file (0, 1
// or 3) or -1: error 400 when the compressor failed (fast_machine is then cleared), 205 when
// the read failed. For method 1 the trial's stream stays open where its bytes end, for the
// file's stream to go on from there (or to be dropped).
int16_t kt_TrialCompress();

// Fills buffer with the next data block of the current file by its method and enciphers it
// when encryption is on. Result the block's length, or -1 (205 on a read error, 400 when the
// compressor failed, -1 alone for an unknown method).
int16_t kt_ReadBlock(uint8_t method, uint8_t* buffer, uint16_t capacity);

// DOS reads of the source file. kt_ReadSource counts the bytes into file_bytes_read and
// total_bytes_read and runs them through the file's crc when the record's CRC flag is on;
// kt_ReadSourceRaw (the trial) counts into file_bytes_read only. Result the count read, or -1
// with error 205 and the DOS error.
int16_t kt_ReadSource(uint8_t* buffer, uint16_t length);
int16_t kt_ReadSourceRaw(uint8_t* buffer, uint16_t length);

// Byte sources for the compressors: the file through the read-ahead in input_buf, and the
// trial bytes in input_buf.
uint16_t kt_SourceByte();
uint16_t kt_TrialByte();
ByteSource kt_SourceBytes();
ByteSource kt_TrialBytes();

// The locked stream buffers of the current call, for the byte sources. The stream's callables
// set them after locking and clear them before unlocking.
void kt_StreamBuffers(uint8_t* input, uint8_t* output);

// Closes the source file if one is open.
void kt_CloseSource();
// Drops the compressor streams (a file abandoned or begun over an unfinished one).
void kt_ResetCompressors();
