#pragma once
// Where every file of a backup set lies, read straight from the disks: each volume's data
// file and record index as the root directory and the directory file give them, and from
// those the extent of every file in the stream (its record, data and trailer). Scenarios use
// it to tell which files a damaged region or a missing disk touches.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/medium.h"

namespace qvtest {

struct VolumeLayout {
    uint16_t number = 0;           // the extension of the data file's name
    uint32_t first_data_lsn = 0;   // where the data file begins (cluster 2)
    std::vector<uint8_t> data;     // the data file
    std::vector<uint32_t> entries; // record offsets of the index
    uint32_t marker = 0;           // FFFFFEh: the set goes on; FFFFFFh: it ends here
};

// Nothing when the disk holds no readable volume.
std::optional<VolumeLayout> read_volume_layout(media::Medium& disk);

// A file's bytes in the stream: from its record on (first_volume, first_offset) up to, not
// including, (last_volume, end_offset), the volumes between wholly.
struct FileExtent {
    std::string name; // as the record stores it
    uint16_t first_volume = 0;
    uint32_t first_offset = 0;
    uint16_t last_volume = 0;
    uint32_t end_offset = 0;
    uint32_t record_bytes = 0; // the record's own length, from its first word
    // Whether the extent shares a byte with [begin, end) of the data file of volume.
    bool touches(uint16_t volume, uint32_t begin, uint32_t end) const;
};

// The extents of all files of a set whose volumes are given in order, the log file included.
std::vector<FileExtent> file_extents(const std::vector<VolumeLayout>& volumes);

// The cylinder, head and sector of a logical sector on a disk of this geometry.
struct SectorAddress {
    uint8_t cylinder, head, sector;
};
SectorAddress address_of(uint32_t lsn, const media::Geometry& geometry);

} // namespace qvtest
