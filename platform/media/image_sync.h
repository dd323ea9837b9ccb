#pragma once
// Raw images forced to their disks behind the program (sync_images_behind): one thread takes
// them in the order they were ejected and keeps what failed for settle_image_syncs.
#include <string>

namespace media::detail {

// Hands an image's file (the fd stays the caller's) to be forced to its disk; false when images
// are not synced behind, or the file cannot be handed on, and the caller must sync it itself.
bool sync_behind(int fd, const std::string& description);

} // namespace media::detail
