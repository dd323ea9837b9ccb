#pragma once
// An independent reader of a backup set's stream, for checking what the backup side wrote: it
// takes each closed volume's data file and record index straight from the disk image and walks
// the set by the restore side's rules (a record lies whole where its index entry points; a
// file's data end 2 bytes before the next record of the same volume, 2 bytes before the end of
// the data file when the set ends there, or run on into the next volume after FF FF FE;
// compressed data also end at their end code). It expands and deciphers every file and reports
// the first place where the rules do not find what they should.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/media/medium.h"

namespace qvtest {

// Index entries as 24-bit little-endian values: bytes FF FF FE and FF FF FF.
constexpr uint32_t ContinuationMarker = 0xFEFFFF;
constexpr uint32_t EndOfSetMarker = 0xFFFFFF;

struct StreamVolume {
    std::vector<uint8_t> data;     // the volume's data file (root entry 1's size)
    std::vector<uint32_t> entries; // record offsets of the index, in order
    uint32_t marker = 0;           // the entry that ends the index
    bool index_valid = false;      // an end marker was found within the 4,096 bytes
};

// The volume on a medium of the engine's selected disk type (g_engine.media).
StreamVolume read_stream_volume(media::Medium& medium);
std::vector<StreamVolume> read_stream_volumes(const std::vector<media::Medium*>& disks);

struct StreamFile {
    std::string name;
    uint8_t method = 0;
    uint8_t log_flag = 0;
    uint8_t crc_flag = 0;
    uint16_t attributes = 0;
    uint32_t size = 0;                // the record's size field
    std::vector<uint8_t> data;        // the expanded, deciphered contents
    std::vector<uint8_t> stored_data; // the file data as they lie in the stream
    uint16_t trailer = 0;
    size_t record_volume = 0; // where the record and the trailer lie
    size_t trailer_volume = 0;
};

struct StreamReading {
    std::vector<StreamFile> files;
    std::string problem; // empty when every rule found what it should
};

// Walks all volumes from the first. cipher_key starts each file's decipherment when the volumes
// say the data are enciphered (byte 0 of the directory file 01h).
StreamReading read_backup_stream(const std::vector<StreamVolume>& volumes, bool enciphered,
                                 uint16_t cipher_key);

// Finds the last file the way a restore finds the log: the last record of the last volume that
// holds one, its data taken to end 2 bytes before the end of that volume's data file.
StreamReading read_last_file(const std::vector<StreamVolume>& volumes, bool enciphered,
                             uint16_t cipher_key);

} // namespace qvtest
