#pragma once
// Asking for a disk, as both programs do between disks: the system's request, naming the image
// file when the disks are images, answered by any key. On a real drive the request also ends
// by itself once another disk came into the drive.
#include "frontend/console.h"
#include "frontend/disk_set.h"

namespace frontend {

enum class WantedDisk { Numbered, Last };

// Asks for disk `disk` (or the set's last disk) in the drive of `letter` and waits for it.
// False when no disk can be had: no terminal, or the input ended.
bool request_disk(Console& console, DiskSet& disks, int disk, char letter,
                  WantedDisk wanted = WantedDisk::Numbered);

} // namespace frontend
