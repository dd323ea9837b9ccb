#pragma once
// The disk type of an image when the command line gives none: its boot sector's parameter
// block tells, else the size of a raw image or the track geometry of an ImageDisk image.
#include <optional>
#include <string>

#include "platform/media/medium.h"

namespace frontend {

std::optional<media::DiskType> detect_disk_type(const std::string& image_path);

// The type a run takes for a set whose first image is `image`: the one given, else the image's.
// With a real drive, or no image yet, the given one stands (empty: the drive's own). A message
// when the type given is not the image's.
struct TypeChoice {
    std::string type;
    std::optional<std::string> failure;
};
TypeChoice disk_type_for(const std::string& type_option, const std::string& image,
                         bool uses_device);

} // namespace frontend
