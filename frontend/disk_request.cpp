#include "frontend/disk_request.h"

#include "frontend/texts.h"

namespace frontend {

bool request_disk(Console& console, DiskSet& disks, int disk, char letter, WantedDisk wanted) {
    const std::string prompt = wanted == WantedDisk::Last ? texts::insert_last_disk(letter)
                               : disks.uses_device()
                                   ? texts::insert_disk(disk, letter)
                                   : texts::insert_disk(disk, letter, disks.path_of(disk));
    return console.wait_for_key(prompt);
}

} // namespace frontend
