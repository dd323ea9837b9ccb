#pragma once
// The restore file stream: KT_RFILEBE creates the target, KT_RFILERE reads, deciphers, expands
// and writes the file's data chunk by chunk across volumes, KT_RFILEEN dates and closes the
// target and checks its CRC (all declared in kt_api.h). The routines below are their steps.
#include <cstdint>

// Sizes and empties the chunk reader for the file whose record was just read: one track of the
// selected disk kind, at most 8,192 bytes, no more than a small file's size but at least 512.
void kt_SetReadChunk();

// The restore side's byte source: the next byte of the current file's data, 256 when the file's
// data have ended, 257 when the volume's data file has ended (the data go on on the next
// volume; volume_full is set), FFFFh on a read error (error 205). Serves input_buf, which only
// KT_RFILERE holds locked.
uint16_t kt_VolumeByte();

// DOS read of up to length bytes of the volume's data file, deciphered in place when the volume
// is enciphered; a read that fails is tried once more for the current file's own data alone
// when length reaches past them. Result the count, or -1 with error 205 and the DOS code.
int16_t kt_ReadVolumeData(uint8_t* buffer, uint16_t length);

// Writes count bytes to the target at file_bytes_written (seeking there first when a failed
// write is being repeated). Result 2; or -1 with error 205: the DOS code, or 39 (disk full)
// when DOS wrote fewer bytes; the counters then stay and the next call writes the same bytes
// at the same place again.
int16_t kt_WriteTarget(const uint8_t* buffer, uint16_t count);

// Makes every directory the path names before its last component, outermost first, working on
// its own bounded copy of path. Failures (a directory that exists, a drive prefix) are ignored.
void kt_MakePathDirs(const char* path);
