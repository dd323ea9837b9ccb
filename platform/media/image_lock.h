#pragma once
// Image files held locked while a backup has them, so that a second backup meeting the same
// images stops before it writes over the first one's (lock_images_opened). A lock belongs to
// the whole process: one holder per file (device and inode), however often the process opens
// the file again, as a flock taken twice by one process through two opens would refuse itself.
// Images are opened on the program's own thread only.
#include <memory>
#include <string>

namespace media::detail {

class ImageLock;

struct LockTaken {
    std::shared_ptr<const ImageLock> lock; // null when images are not locked, or cannot be
    std::string failure;                   // set only when another process holds the file
};

// Locks the file open as fd (which stays the caller's), or shares the lock this process
// already holds on it. A file system that refuses locks leaves the image unlocked.
LockTaken lock_image(int fd);
// The same for a file that somebody else's code keeps open (ImageDisk images).
LockTaken lock_image(const std::string& path);

} // namespace media::detail
