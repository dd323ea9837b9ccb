// Disk image files: the kind a name says (ImageDisk for .imd, else raw), opened by the medium
// of that kind.
#include <sys/stat.h>

#include "platform/media/medium_image_files.h"

namespace media {

namespace image_files {

// Opens a disk image by path: the name's extension picks the kind unless the caller passes one, a
// single stat tells existence, size and write bits, and the opener for that kind receives all
// three.
bool stat_image(const std::string& path, uint64_t& size, bool& read_only) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    size = static_cast<uint64_t>(info.st_size);
    // Read-only means no write bit for anyone, as in mode 0444, whatever the user running this may
    // do.
    read_only = (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    return true;
}

} // namespace image_files

ImageKind image_kind_of(const std::string& path) {
    // Only the last dot counts: A.IMD is ImageDisk, disk.imd.bak is raw.
    const auto dot = path.rfind('.');
    if (dot == std::string::npos) return ImageKind::Raw;
    std::string extension = path.substr(dot + 1);
    for (char& c : extension)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return extension == "imd" ? ImageKind::ImageDisk : ImageKind::Raw;
}

Opened open_image(const std::string& path, DiskType type) {
    return open_image(path, type, image_kind_of(path));
}

Opened open_image(const std::string& path, DiskType type, ImageKind kind) {
    uint64_t size = 0;
    bool read_only = false;
    // Any stat failure counts as a missing file, with size left at 0.
    const bool exists = image_files::stat_image(path, size, read_only);
    return kind == ImageKind::ImageDisk
               ? image_files::open_imagedisk_image(path, type, exists, size, read_only)
               : image_files::open_raw_image(path, type, exists, size, read_only);
}

} // namespace media
