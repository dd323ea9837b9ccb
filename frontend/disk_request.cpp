#include "frontend/disk_request.h"

#include "frontend/texts.h"
#include "platform/media/floppy_driver.h"

namespace frontend {

bool request_disk(Console& console, DiskSet& disks, int disk, char letter, WantedDisk wanted) {
    const std::string prompt = wanted == WantedDisk::Last ? texts::insert_last_disk(letter)
                               : disks.uses_device()
                                   ? texts::insert_disk(disk, letter)
                                   : texts::insert_disk(disk, letter, disks.path_of(disk));
    if (!disks.uses_device() || !console.interactive()) return console.wait_for_key(prompt);
    // The watch takes the drive as it is before the prompt shows, so that a disk changed as
    // soon as it is asked for is seen; it lets go of the drive before the disk is taken into use.
    media::floppy::ArrivalWatch drive(disks.device(), disks.type());
    return console.wait_for_key(prompt, [&] { return drive.arrived(); });
}

} // namespace frontend
