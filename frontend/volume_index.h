#pragma once
// The file records a volume's index lists, read through the engine's record reader: every
// record that begins on the volume, in stream order, with the name it carries. The log does
// not say on which disk a file begins; the indexes of the disks that are there do.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "frontend/disk_set.h"

namespace frontend {

struct IndexedRecord {
    std::string name; // as stored
    int32_t size = 0; // bytes of the file
    int16_t method = 0;
    bool is_log = false;
    uint16_t dos_date = 0, dos_time = 0; // the date holds the full year, the log's only two digits
};

// The records the index of the volume open in the engine lists, from its first entry up to the
// end of the index, the set's log included. A damaged record is passed over; a record DOS
// cannot read ends the reading, so the list then holds what came before it.
std::vector<IndexedRecord> read_volume_index();

// The disk on which each stored name begins, from the indexes of the disks of the set that can
// be opened. With a drive only the disk in it is read.
class BeginningDisks {
  public:
    // Reads the disks of the set whose volume is open in the engine (its identity tells its
    // disks from another set's); the engine's volume is closed after.
    explicit BeginningDisks(DiskSet& disks);
    struct Beginning {
        int disk = 0;
        IndexedRecord record;
    };
    // The next record of that name in stream order and its disk; nothing when the disk it begins
    // on could not be read. Each call takes one, so a name stored twice gives each of its disks.
    std::optional<Beginning> take(const std::string& name);
    // Whether a record read holds a name that begins with `start`.
    bool holds_name_beginning(const std::string& start) const;

  private:
    void read_open_volume();
    std::map<std::string, std::deque<Beginning>> disks_;
};

} // namespace frontend
