/*
 * Translates between the media and libdsk: a disk type becomes the geometry libdsk is told, sector
 * IDs become its format fields, and its error numbers become BIOS statuses or words. format_track
 * works on a geometry such as geometry_of builds and sends libdsk's answer through
 * status_of_libdsk_error. Nothing is kept between calls, but message_of reads errno, so it has to
 * run before another call overwrites it.
 */
#include "platform/media/libdsk_support.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace media {
namespace libdsk {

DSK_GEOMETRY geometry_of(DiskType type) {
    DSK_GEOMETRY geometry{};
    switch (type) {
    case DiskType::Kb360:
        dg_stdformat(&geometry, FMT_360K, nullptr, nullptr);
        break;
    case DiskType::Mb12:
        dg_stdformat(&geometry, FMT_1200K, nullptr, nullptr);
        break;
    case DiskType::Kb720:
        dg_stdformat(&geometry, FMT_720K, nullptr, nullptr);
        break;
    case DiskType::Mb144:
        dg_stdformat(&geometry, FMT_1440K, nullptr, nullptr);
        break;
    case DiskType::Mb288:
        // libdsk knows no 2.88 MB format: the 1.44 MB one at twice the sectors and data rate.
        dg_stdformat(&geometry, FMT_1440K, nullptr, nullptr);
        geometry.dg_datarate = RATE_ED;
        break;
    }
    // The standard format supplies the rates and gaps; the shape comes from the media's own table,
    // so both sides address the same sectors. For Mb288 this is the step that turns 18 sectors
    // into 36.
    const Geometry ours = media::geometry_of(type);
    geometry.dg_sidedness = SIDES_ALT;
    geometry.dg_cylinders = ours.cylinders;
    geometry.dg_heads = ours.heads;
    geometry.dg_sectors = ours.sectors;
    geometry.dg_secbase = 1;
    geometry.dg_secsize = SectorBytes;
    return geometry;
}

std::string message_of(dsk_err_t error) {
    if (error == DSK_ERR_SYSERR) return errno != 0 ? std::strerror(errno) : "damaged or truncated";
    if (error == DSK_ERR_NOTME) return "not an image of this kind";
    return dsk_strerror(error);
}

bios::Status format_track(DSK_PDRIVER handle, const DSK_GEOMETRY& geometry, uint8_t cylinder,
                          uint8_t head, std::span<const SectorId> ids, uint8_t fill, uint8_t gap) {
    std::vector<DSK_FORMAT> fields(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        fields[i].fmt_cylinder = ids[i].cylinder;
        fields[i].fmt_head = ids[i].head;
        fields[i].fmt_sector = ids[i].sector;
        // Takes bytes, not the size code of the ID, which is ignored here: Medium::format lets
        // only 512-byte IDs through.
        fields[i].fmt_secsize = SectorBytes;
    }
    // A copy, as the track may hold another number of sectors than the disk's geometry says;
    // libdsk reads as many fields as dg_sectors counts, so it must equal ids.size().
    DSK_GEOMETRY layout = geometry;
    layout.dg_sectors = static_cast<dsk_psect_t>(ids.size());
    layout.dg_fmtgap = gap;
    return status_of_libdsk_error(
        dsk_pformat(handle, &layout, cylinder, head, fields.data(), fill));
}

} // namespace libdsk

using bios::Status;

Status status_of_libdsk_error(int error) {
    switch (error) {
    case DSK_ERR_OK:
        return Status::Ok;
    case DSK_ERR_NOTRDY:
    case DSK_ERR_TIMEOUT:
        return Status::NotReady;
    case DSK_ERR_RDONLY:
        return Status::WriteProtected;
    case DSK_ERR_NOADDR:
        return Status::AddressMarkNotFound;
    case DSK_ERR_NODATA:
        return Status::SectorNotFound;
    case DSK_ERR_DATAERR:
        return Status::BadCrc;
    case DSK_ERR_CHANGED:
        return Status::DiskChanged;
    case DSK_ERR_SEEKFAIL:
        return Status::SeekFailed;
    case DSK_ERR_BADPARM:
    case DSK_ERR_NOTIMPL:
        return Status::BadCommand;
    default:
        return Status::ControllerFailure;
    }
}

} // namespace media
