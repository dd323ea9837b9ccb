#pragma once
// What the media kept by libdsk share: the geometry libdsk is told and its errors in words.
#include <span>
#include <string>

#include <libdsk.h>

#include "platform/media/medium.h"

namespace media::libdsk {

DSK_GEOMETRY geometry_of(DiskType type);
std::string message_of(dsk_err_t error);
// Lays a track down through libdsk with the caller's sector IDs.
bios::Status format_track(DSK_PDRIVER handle, const DSK_GEOMETRY& geometry, uint8_t cylinder,
                          uint8_t head, std::span<const SectorId> ids, uint8_t fill, uint8_t gap);

} // namespace media::libdsk
