#pragma once
// A volume whose record index cannot be read, or is plainly damaged, is read all the same:
// its records follow one another in the data file, so walking the file finds where each one
// begins, and an index as the writer would have made it is built from what was found.
#include <cstdint>

// Whether the file record at r, of which available bytes may be read, stands as the writer
// leaves them: its kind and fixed length, and a name of at least one character whose zero is
// exactly the record's last byte.
bool kt_RecordSound(const uint8_t* r, uint32_t available);

// Whether the name of the file record at r carries the log's extension, in any case.
bool kt_RecordHasLogName(const uint8_t* r);

// Whether the record index of a VolumeDirectory can be trusted for a data file of size bytes:
// a marker ends it, and its offsets rise and lie inside the data file.
bool kt_IndexSound(const uint8_t* volume_directory, uint32_t size);

struct WalkedIndex {
    uint16_t records = 0;    // records found
    uint32_t unreadable = 0; // bytes of the data file that could not be read
};

// Walks the data file open as handle, size bytes long, and writes the record offsets found
// into the index area of volume_directory (from offset 16), ended by FF FF FF when the last
// record found is the set's log and by FF FF FE otherwise. A record is taken where its fixed
// bytes, its name and its zero stand as the writer leaves them; a stored file's size then
// says where the next one begins, and the data of compressed files are passed over to the
// next place that holds a record. The data file is left positioned anywhere.
WalkedIndex kt_WalkDataFile(uint16_t handle, uint32_t size, uint8_t* volume_directory);
