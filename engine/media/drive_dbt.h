#pragma once
// Drive detection, the engine's Disk Base Table and the drive motor. The table of the selected
// disk kind is installed only around one BIOS request sequence and restored before the engine
// returns to the front end, so DOS always finds its own table between calls.
#include <cstdint>

// KTDRIVETYP (declared in kt_api.h): disk type code 0-5 of a BIOS drive; never fails.

// Installs the Disk Base Table of `media`: saves the INT 1Eh vector and the 11 bytes at
// 0000:0522, points the vector there and copies the table in. Installs nest by a depth count:
// only the outermost install saves and only the matching outermost restore puts DOS's table
// back. Returns 0 (it cannot fail).
int16_t kt_InstallDbt();
// Undoes one kt_InstallDbt; at the outermost level puts back the saved table and vector.
// A restore without an install is ignored.
void kt_RestoreDbt();
// Switches on the motor of the engine's drive (motor-off counter 36 ticks, the drive's motor,
// select and controller bits on port 3F2h) and waits 5 ticks for it to reach speed.
void kt_MotorOn();
// Waits n timer-tick edges: between n - 1 and n tick periods.
void kt_WaitTicks(uint16_t ticks);

// Holds the engine's Disk Base Table installed for the rest of a scope, so that every return
// path restores DOS's table.
class DbtScope {
  public:
    DbtScope() { kt_InstallDbt(); }
    ~DbtScope() { kt_RestoreDbt(); }
    DbtScope(const DbtScope&) = delete;
    DbtScope& operator=(const DbtScope&) = delete;
};
