#pragma once
// Asking for a disk, as both programs do between disks: the system's request, naming the image
// file when the disks are images, answered by any key; a real drive that reports disk changes
// also answers it itself once the disk in it was taken out and another put in.
#include "frontend/console.h"
#include "frontend/disk_set.h"

namespace frontend {

enum class WantedDisk { Numbered, Last };

// Asks for disk `disk` (or the set's last disk) in the drive of `letter` and waits for it.
// False when no disk can be had: no terminal, or the input ended.
bool request_disk(Console& console, DiskSet& disks, int disk, char letter, WantedDisk wanted = WantedDisk::Numbered);

}  // namespace frontend
