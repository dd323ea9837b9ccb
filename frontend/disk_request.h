#pragma once
// Asking for a disk, as both programs do between disks: the system's request, naming the image
// file when the disks are images, answered by any key. (Watching a real drive's change line
// while the request waits is not done: a drive held open across the change read as gone in
// the drive test, so the request waits for the key alone.)
#include "frontend/console.h"
#include "frontend/disk_set.h"

namespace frontend {

enum class WantedDisk { Numbered, Last };

// Asks for disk `disk` (or the set's last disk) in the drive of `letter` and waits for it.
// False when no disk can be had: no terminal, or the input ended.
bool request_disk(Console& console, DiskSet& disks, int disk, char letter,
                  WantedDisk wanted = WantedDisk::Numbered);

} // namespace frontend
