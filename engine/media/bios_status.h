#pragma once
// The one place where BIOS disk statuses become each caller's decision or engine error number.
// Every routine that reads a status from the BIOS asks here what it means for it.
#include <cstdint>

#include "engine/core/errors.h"

// What the track writer and its verify make of a status (the value is the status they report).
enum class TrackOutcome : uint8_t {
    Written = 0x00,
    NotFormatted = 0x02, // address mark or sector not found: format the track and retry
    BadTrack = 0x10,     // write or verify error
    NotReady = 0x80,
};
TrackOutcome kt_TrackOutcome(uint8_t status);

// Formatting a track: 80h is "not ready" (300), anything else a BIOS error (206).
KtError kt_FormatError(uint8_t status);
// Verifying a new track, per failing sector.
enum class NewTrackOutcome : uint8_t { NotReady, BadSector };
NewTrackOutcome kt_NewTrackOutcome(uint8_t status);

// Writing the boot sector or formatting track 0 at volume begin: 303 write-protected, else 305.
KtError kt_VolumeBeginError(uint8_t status);
// Reading the boot sector of a disk offered as a new volume.
enum class NewDiskRead : uint8_t { NotReady, TakeAndFormat };
NewDiskRead kt_NewDiskReadOutcome(uint8_t status);
// Reading a restore volume's sectors: 300 not ready, 304 another media type, 206 otherwise.
KtError kt_VolumeReadError(uint8_t status);

// What a disk poll (reset, then verify one sector) says about the drive.
enum class DiskPresence : uint8_t { Present, Absent };
DiskPresence kt_InsertPollPresence(uint8_t status); // only 80h means no disk
DiskPresence kt_RemovePollPresence(uint8_t status); // 80h or 06h mean the disk is gone
