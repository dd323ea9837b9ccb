/*
 * Turns BIOS requests into single-sector steps of a concrete medium. Each request first asks
 * admit, and its refusal ends the request before protection or address is looked at. Read, write
 * and verify then share each_sector, which checks each address just before it is used, while
 * format checks the whole request and hands the track over in one call. Write and format finish
 * with commit, whose failure shows only when nothing failed before it.
 */
#include "platform/media/medium.h"

#include <array>

namespace media {
namespace {

using bios::Status;

struct TypeGeometry {
    DiskType type;
    Geometry geometry;
};

// The five total sizes differ, so a size names one type at most. geometry_of falls back on index 3
// (1.44 MB) for a value outside the enumeration: a row put in before it would change that.
constexpr std::array<TypeGeometry, 5> TypeGeometries{{
    {DiskType::Kb360, {40, 2, 9}},
    {DiskType::Mb12, {80, 2, 15}},
    {DiskType::Kb720, {80, 2, 9}},
    {DiskType::Mb144, {80, 2, 18}},
    {DiskType::Mb288, {80, 2, 36}},
}};

} // namespace

Geometry geometry_of(DiskType type) {
    for (const auto& entry : TypeGeometries)
        if (entry.type == type) return entry.geometry;
    return TypeGeometries[3].geometry;
}

// Only an exact size matches: 80 * 2 * 18 * 512 = 1474560 bytes gives Mb144, one byte less gives
// none.
std::optional<DiskType> disk_type_of_size(uint64_t bytes) {
    for (const auto& entry : TypeGeometries)
        if (entry.geometry.total_bytes() == bytes) return entry.type;
    return std::nullopt;
}

bool Medium::inside(uint8_t cylinder, uint8_t head, uint8_t sector) const {
    return cylinder < geometry_.cylinders && head < geometry_.heads && sector >= 1 &&
           sector <= geometry_.sectors;
}

// Runs one sector at a time from sector on, stopping at the first sector that fails or lies
// outside the geometry; step(id, index) moves one sector.
template <typename Step>
Transfer Medium::each_sector(uint8_t cylinder, uint8_t head, uint8_t sector, uint8_t count,
                             Step step) {
    // From sector 17 with count 3 on an 18-sector track, 17 and 18 go through, 19 is refused, and
    // the result is SectorNotFound with 2 done. A count of 0 is Ok without any address check.
    Transfer transfer;
    for (; transfer.sectors_done < count; ++transfer.sectors_done) {
        // Added up as unsigned, so that 255 + 1 is refused as 256 instead of becoming 0 in the
        // cast.
        const unsigned id = unsigned{sector} + transfer.sectors_done;
        if (id > 0xFF || !inside(cylinder, head, static_cast<uint8_t>(id))) {
            transfer.status = Status::SectorNotFound;
            break;
        }
        transfer.status = step(static_cast<uint8_t>(id), size_t{transfer.sectors_done});
        if (!transfer.ok()) break;
    }
    return transfer;
}

Transfer Medium::read(uint8_t cylinder, uint8_t head, uint8_t sector, uint8_t count,
                      uint8_t* data) {
    if (const Status admitted = admit(RequestKind::Read, cylinder, head); admitted != Status::Ok)
        return {admitted, 0};
    return each_sector(cylinder, head, sector, count, [&](uint8_t id, size_t index) {
        return read_sector(cylinder, head, id, data + index * SectorBytes);
    });
}

Transfer Medium::write(uint8_t cylinder, uint8_t head, uint8_t sector, uint8_t count,
                       const uint8_t* data) {
    if (const Status admitted = admit(RequestKind::Write, cylinder, head); admitted != Status::Ok)
        return {admitted, 0};
    if (protection_ == Protection::WriteProtected) return {Status::WriteProtected, 0};
    Transfer transfer = each_sector(cylinder, head, sector, count, [&](uint8_t id, size_t index) {
        return write_sector(cylinder, head, id, data + index * SectorBytes);
    });
    // What was written reaches the store even when a later sector failed.
    if (transfer.sectors_done > 0) {
        // A failed commit after a good transfer changes the status only; sectors_done keeps the
        // full count.
        const Status committed = commit();
        if (transfer.ok() && committed != Status::Ok) transfer.status = committed;
    }
    return transfer;
}

Transfer Medium::verify(uint8_t cylinder, uint8_t head, uint8_t sector, uint8_t count) {
    if (const Status admitted = admit(RequestKind::Verify, cylinder, head); admitted != Status::Ok)
        return {admitted, 0};
    // One sector is enough for any count, as each read overwrites the last.
    std::array<uint8_t, SectorBytes> scratch{};
    return each_sector(cylinder, head, sector, count, [&](uint8_t id, size_t) {
        return read_sector(cylinder, head, id, scratch.data());
    });
}

Status Medium::format(uint8_t cylinder, uint8_t head, std::span<const SectorId> ids, uint8_t fill,
                      uint8_t gap) {
    if (const Status admitted = admit(RequestKind::Format, cylinder, head); admitted != Status::Ok)
        return admitted;
    if (protection_ == Protection::WriteProtected) return Status::WriteProtected;
    if (cylinder >= geometry_.cylinders || head >= geometry_.heads) return Status::SectorNotFound;
    if (ids.empty()) return Status::BadCommand;
    // The whole list is checked before the track is touched, so a bad last ID leaves the old track
    // as it was. The cylinder, head and sector in the IDs are not compared with the geometry.
    for (const SectorId& id : ids)
        if (id.size_code != SectorSizeCode512) return Status::BadCommand;
    const Status formatted = format_track(cylinder, head, ids, fill, gap);
    const Status committed = commit();
    return formatted != Status::Ok ? formatted : committed;
}

} // namespace media
