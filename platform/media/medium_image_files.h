#pragma once
// What the two image file media share: opening a raw image, which is read and written here
// directly, and an ImageDisk image, kept by libdsk. open_image (medium.h) picks between them.
#include <cstdint>
#include <string>

#include "platform/media/medium.h"

namespace media::image_files {

// The file's size when it exists. A file nobody may write is write-protected (root may write
// anything, so the protection is ours).
bool stat_image(const std::string& path, uint64_t& size, bool& read_only);

// size and read_only are the file's when it exists (stat_image), else 0 and false.
Opened open_raw_image(const std::string& path, DiskType type, bool exists, uint64_t size,
                      bool read_only);
Opened open_imagedisk_image(const std::string& path, DiskType type, bool exists, uint64_t size,
                            bool read_only);

} // namespace media::image_files
