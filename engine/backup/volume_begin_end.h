#pragma once
// Beginning and closing a backup volume on the disk in the drive. KT_BVOLBEG and KT_BVOLEND are
// declared in kt_api.h; the routines here are their steps, exposed for the tests.
#include <cstdint>

// The buffers of a volume begin or end, locked by the caller for the whole call.
struct VolumeBuffers {
    uint8_t* voldir = nullptr; // the VolumeDirectory, voldir_buf
    uint8_t* fat = nullptr;    // one FAT copy, fat_buf
    uint8_t* sector = nullptr; // sector_buf
    uint8_t* track = nullptr;  // track_buf, also the staging area of the FATs and root directory
};

// The checks on a disk offered as a new volume, in order: ready, not of this very set, formatted
// for the selected kind, and no data that the overwrite setting protects. Result 0 when the disk
// may be taken (format_volume is switched on when its boot sector cannot be read), otherwise
// the engine error number: 300, 302 (volume_number then names the disk's volume), 304, 306 or
// 206 (the DOS/BIOS error value holds the status).
int16_t kt_CheckNewDisk(const VolumeBuffers& buffers);

// Fills the FAT copy for a fresh volume: media descriptor, the two reserved entries and the
// directory file's chain in the last eight sectors; every other entry free.
void kt_InitVolumeFat(uint8_t* fat);

// Writes the FAT copy to both FAT areas through the track buffer. Result 0 or the BIOS status.
uint8_t kt_WriteFats(const VolumeBuffers& buffers);

// Builds the root directory (label, data file, directory file) in the track buffer and writes
// it. Result 0 or the BIOS status.
uint8_t kt_WriteRootDir(const VolumeBuffers& buffers);

// Writes one 32-byte file entry at buffer + offset: the 8 name bytes, the volume number as
// extension, attribute 0, the DOS time and date of now, the first cluster and the size.
void kt_MakeDirEntry(uint8_t* buffer, uint16_t offset, const uint8_t* name, uint16_t first_cluster,
                     uint32_t size);

// The 8-byte name of the volume's data file: the set name as a DOS name, or the set identity
// when that would be the disk mark, the name of the directory file beside it.
void kt_DataFileName(uint8_t* name);
