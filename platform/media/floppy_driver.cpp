#include "platform/media/floppy_driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace media::floppy {
namespace {

using bios::Status;

// Gap, data rate and step rate as the driver's own table has them for each kind of disk.
struct Timing {
    uint8_t gap, rate, spec1, format_gap;
};
constexpr Timing Dd360InDdDrive{0x2A, 0x02, 0xDF, 0x50};
constexpr Timing Dd360InHdDrive{0x23, 0x01, 0xDF, 0x50};
constexpr Timing Hd1200{0x1B, 0x00, 0xDF, 0x54};
constexpr Timing Dd720{0x2A, 0x02, 0xDF, 0x50};
constexpr Timing Hd1440{0x1B, 0x00, 0xCF, 0x6C};
constexpr Timing Ed2880{0x1B, 0x43, 0xAF, 0x54};

Timing timing_of(DiskType type, bool double_step) {
    switch (type) {
    case DiskType::Kb360:
        return double_step ? Dd360InHdDrive : Dd360InDdDrive;
    case DiskType::Mb12:
        return Hd1200;
    case DiskType::Kb720:
        return Dd720;
    case DiskType::Mb144:
        return Hd1440;
    case DiskType::Mb288:
        return Ed2880;
    }
    return Hd1440;
}

} // namespace

floppy_struct params_of(DiskType type, unsigned drive_tracks) {
    const Geometry shape = geometry_of(type);
    const bool double_step = drive_tracks >= 2u * shape.cylinders;
    const Timing timing = timing_of(type, double_step);
    floppy_struct params{};
    params.size = static_cast<unsigned>(shape.total_bytes() / SectorBytes);
    params.sect = shape.sectors;
    params.head = shape.heads;
    params.track = shape.cylinders;
    params.stretch = double_step ? FD_STRETCH : 0;
    params.gap = timing.gap;
    params.rate = timing.rate;
    params.spec1 = timing.spec1;
    params.fmt_gap = timing.format_gap;
    return params;
}

int ChangeWatch::arm(int descriptor) {
    if (control(descriptor, FDSETPRM, &params_) != 0) return errno;
    // Setting the geometry seeks to clear the change line only while the driver knows its head
    // on track 0: after a disk left with the head further in, the line stays set and the next
    // poll drops the geometry again, so that even the disk now in the drive looks gone. A
    // reset makes the head's place unknown, and the next poll recalibrates, which steps the
    // head and clears the line when a disk is there.
    if (!geometry_kept(descriptor) && (control(descriptor, FDRESET, FD_RESET_ALWAYS) != 0 ||
                                       control(descriptor, FDSETPRM, &params_) != 0))
        return errno;
    if (control(descriptor, FDFLUSH) != 0) return errno;
    floppy_drive_struct state{};
    if (control(descriptor, FDGETDRVSTAT, &state) != 0) return errno;
    generation_ = state.generation;
    return 0;
}

int ChangeWatch::start(int descriptor) {
    if (const int error = arm(descriptor); error != 0) return error;
    gone_ = !geometry_kept(descriptor);
    return 0;
}

// Asking for the geometry polls the drive first, which reads the change line.
bool ChangeWatch::geometry_kept(int descriptor) const {
    floppy_struct now{};
    if (control(descriptor, FDGETPRM, &now) != 0) return false;
    return now.size == params_.size && now.sect == params_.sect && now.head == params_.head &&
           now.track == params_.track && now.stretch == params_.stretch;
}

ChangeWatch::Seen ChangeWatch::check(int descriptor) {
    floppy_drive_struct state{};
    const bool kept = geometry_kept(descriptor);
    const bool polled = control(descriptor, FDGETDRVSTAT, &state) == 0;
    if (kept && polled && state.generation == generation_ && (state.flags & FD_DISK_CHANGED) == 0)
        return Seen::Same;
    gone_ = true;
    // Setting the geometry again seeks, which clears the change line when a disk is there.
    if (arm(descriptor) != 0 || !geometry_kept(descriptor)) return Seen::Empty;
    return Seen::Changed;
}

int open_for_geometry(const std::string& device) {
    return ::open(device.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

namespace {

// Any geometry, set by whichever program: only its loss is of interest.
bool has_geometry(int descriptor) {
    floppy_struct now{};
    return control(descriptor, FDGETPRM, &now) == 0;
}

unsigned drive_tracks(int descriptor) {
    floppy_drive_params drive{};
    return control(descriptor, FDGETDRVPRM, &drive) == 0 ? drive.tracks : 80u;
}

} // namespace

ArrivalWatch::ArrivalWatch(const std::string& device, DiskType type)
    : descriptor_(open_for_geometry(device)),
      drive_(params_of(type, descriptor_ < 0 ? 80u : drive_tracks(descriptor_))) {
    if (descriptor_ < 0 || has_geometry(descriptor_)) return;
    // Without a geometry to lose, the watch sets one; a drive where it does not hold is empty.
    left_ = drive_.start(descriptor_) != 0 || drive_.gone();
}

ArrivalWatch::~ArrivalWatch() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

// Only asking for the geometry while the disk stays: it reads the change line without a seek,
// so a line the disk's leaving set stays set for the medium that opens next, as after a key.
bool ArrivalWatch::arrived() {
    if (descriptor_ < 0) return false;
    if (!left_) {
        if (has_geometry(descriptor_)) return false;
        left_ = true;
    }
    return drive_.start(descriptor_) == 0 && !drive_.gone();
}

bool drive_flags(int descriptor, unsigned long& flags) {
    floppy_drive_struct state{};
    if (control(descriptor, FDGETDRVSTAT, &state) != 0) return false;
    flags = state.flags;
    return true;
}

Status status_of_error(int error, Transfer kind, unsigned long flags) {
    switch (error) {
    case 0:
        return Status::Ok;
    case EROFS:
        return Status::WriteProtected;
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
        return Status::NotReady;
    case EINVAL:
        return Status::SectorNotFound;
    case EIO:
        // The driver tells the write protection it found, but not which check a sector failed:
        // a failed write or read is taken for a track never formatted (the engine then formats
        // it), a failed verify of a track just written for a bad sector.
        if (kind == Transfer::Write && (flags & (FD_DISK_WRITABLE | FD_VERIFY)) == 0)
            return Status::WriteProtected;
        return kind == Transfer::Verify ? Status::BadCrc : Status::AddressMarkNotFound;
    default:
        return Status::ControllerFailure;
    }
}

std::string unusable_reason(int error) {
    if (error == ENOTTY || error == EINVAL)
        return "the kernel's floppy driver does not serve it (" +
               std::string(std::strerror(error)) + ")";
    return std::strerror(error);
}

} // namespace media::floppy
