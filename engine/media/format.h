#pragma once
// Formatting tracks and whole disks. KT_FORMATT and KT_FMTDISK are declared in kt_api.h.
#include <cstdint>

// Formats one track of the disk in the engine's drive with the engine's Disk Base Table
// (sectors 1 to sectors per track, no interleave, fill byte F6h), io_attempts tries with a
// disk reset after every failed one. Result: 0 formatted, 300 drive not ready, 206 any other
// failure or a track outside the disk (refused without a BIOS request); the DOS/BIOS error
// value holds the status of a failed request. Uses sector_buf for the address fields (locked
// here, nested inside the caller's lock when it holds one).
int16_t kt_FormatTrack(uint16_t cylinder, uint16_t head);

// Verifies a freshly formatted track: once as a whole, then sector by sector when that fails.
// A bad sector of the data area is marked FF7h in fat_buf; a bad sector of the boot sector,
// FATs or root directory stops with 305, a drive that is not ready with 300. Result 0 otherwise.
int16_t kt_VerifyNewTrack(uint16_t cylinder, uint16_t head);

// Whole-disk formatter states (g_engine.format.format_state).
constexpr int16_t FormatIdle = -1;
constexpr int16_t FormatTracks = 0;
constexpr int16_t FormatSystemArea = 1;
