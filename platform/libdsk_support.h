#pragma once
// What the media kept by libdsk share: the geometry libdsk is told and its errors in words.
#include <string>

#include <libdsk.h>

#include "platform/medium.h"

namespace media::libdsk {

DSK_GEOMETRY geometry_of(DiskType type);
std::string message_of(dsk_err_t error);

}  // namespace media::libdsk
