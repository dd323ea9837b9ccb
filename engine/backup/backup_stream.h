#pragma once
// The backup file stream: file records, data blocks (stored, method 1 or method 3, enciphered
// when encryption is on), CRC trailers and the per-volume record index. KT_BFILEBE, KT_BFILEBA,
// KT_BFILEEN, KT_BFLUSH and KT_RESETAR are declared in kt_api.h; the routines here are their
// steps, shared by the stream's two files and the tests.
#include <cstdint>

#include "engine/backup/expand.h"

// FileRecord layout.
namespace record {
constexpr uint16_t Length = 0;       // 16 bits: 18 + name bytes with the zero
constexpr uint16_t Kind = 2;         // always 01h
constexpr uint16_t FixedLength = 3;  // always 12h
constexpr uint16_t Reserved = 4;     // always 00h
constexpr uint16_t LogFlag = 5;
constexpr uint16_t Method = 6;
constexpr uint16_t CrcFlag = 7;
constexpr uint16_t Attributes = 8;   // 16 bits
constexpr uint16_t Date = 10;        // 16 bits
constexpr uint16_t Time = 12;        // 16 bits
constexpr uint16_t Size = 14;        // 32 bits
constexpr uint16_t Name = 18;
constexpr uint8_t KindValue = 0x01;
constexpr uint16_t FixedBytes = 18;
constexpr uint16_t NameBytes = 131;  // the longest name, its zero included
constexpr uint16_t LongestRecord = FixedBytes + NameBytes;
}  // namespace record
static_assert(record::LongestRecord == 149);

// The record offset index inside the VolumeDirectory.
namespace voldir {
constexpr uint16_t FirstEntry = 16;
constexpr uint16_t EntryBytes = 3;
constexpr uint16_t Full = 4093;  // dir_offset once 1,359 entries are in
constexpr uint8_t Continues[EntryBytes] = {0xFF, 0xFF, 0xFE};
constexpr uint8_t EndOfSet[EntryBytes] = {0xFF, 0xFF, 0xFF};
}  // namespace voldir
static_assert((voldir::Full - voldir::FirstEntry) / voldir::EntryBytes == 1359);

constexpr uint16_t TrailerBytes = 2;
constexpr uint16_t BlockBytes = 8192;  // capacity of a data block and of the read-ahead
constexpr uint16_t TrialBytes = 2048;  // bytes the compression trial looks at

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
// total_bytes_read and runs them through file_crc when the record's CRC flag is on;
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
