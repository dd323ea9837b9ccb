// Drives A: and B: as DOS sees them: the FAT12 file system on the disk in each bay, read
// straight from the medium (DOS's own reads leave the BIOS change line and request log to the
// programs that use the BIOS).
#include "platform/dos/dos_internal.h"
#include "platform/machine.h"
#include "platform/media/medium.h"

namespace dos::detail {

namespace {

Error error_of_status(bios::Status status) {
    switch (status) {
    case bios::Status::Ok:
        return Error::None;
    case bios::Status::NotReady:
        return Error::NotReady;
    case bios::Status::WriteProtected:
        return Error::WriteProtected;
    case bios::Status::SectorNotFound:
        return Error::SectorNotFound;
    case bios::Status::BadCrc:
        return Error::DataError;
    case bios::Status::SeekFailed:
        return Error::SeekError;
    default:
        return Error::GeneralFailure; // an unformatted disk among them, as DOS says
    }
}

constexpr uint32_t MostCylinders = 256;

Error read_floppy_sector(int bay, uint32_t lsn, const fat12::Geometry& geometry, uint8_t* buffer) {
    media::Medium* medium = pc::current().bays[bay].medium.get();
    if (medium == nullptr) return Error::NotReady;
    const uint32_t per_cylinder = uint32_t{geometry.sectors_per_track} * geometry.heads;
    const uint32_t cylinder = lsn / per_cylinder;
    if (cylinder >= MostCylinders) return Error::SectorNotFound;
    const auto head = static_cast<uint8_t>((lsn / geometry.sectors_per_track) % geometry.heads);
    const auto sector = static_cast<uint8_t>(lsn % geometry.sectors_per_track + 1);
    media::Transfer transfer =
        medium->read(static_cast<uint8_t>(cylinder), head, sector, 1, buffer);
    // A change seen by the medium itself: the disk now in the drive is read again.
    if (transfer.status == bios::Status::DiskChanged) {
        transfer = medium->read(static_cast<uint8_t>(cylinder), head, sector, 1, buffer);
    }
    return error_of_status(transfer.status);
}

} // namespace

Error floppy_volume(uint8_t drive, std::shared_ptr<fat12::Volume>& volume) {
    pc::DriveBay& bay = pc::current().bays[drive];
    FloppyCache& cache = state().floppies[drive];
    if (!bay.medium) {
        cache = FloppyCache{};
        return Error::NotReady;
    }
    // A disk put in since the last look is read afresh, whether or not the BIOS has taken
    // the change line since.
    if (cache.volume && cache.medium == bay.medium.get() && cache.insertions == bay.insertions &&
        !bay.change_pending) {
        volume = cache.volume;
        return Error::None;
    }
    cache = FloppyCache{};
    const int bay_number = drive;
    const fat12::SectorReader reader = [bay_number](uint32_t lsn, const fat12::Geometry& geometry,
                                                    uint8_t* buffer) {
        return read_floppy_sector(bay_number, lsn, geometry, buffer);
    };
    if (const Error error = fat12::Volume::mount(reader, volume); error != Error::None)
        return error;
    cache.medium = bay.medium.get();
    cache.insertions = bay.insertions;
    cache.volume = volume;
    return Error::None;
}

void drop_floppy_cache(uint8_t drive) {
    if (is_floppy(drive)) state().floppies[drive] = FloppyCache{};
}

} // namespace dos::detail
