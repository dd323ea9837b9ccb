// A real drive through the interface every Linux kernel's floppy driver keeps: sectors read
// and written through the block device at their offsets, the geometry set with FDSETPRM,
// tracks formatted with FDFMTTRK, the disk's state read from the driver. Kernels that still
// offer raw controller commands get the raw-command medium instead, which can do what this
// interface cannot (sector IDs of the caller's choice, any fill byte, exact error bytes).
#include <fcntl.h>
#include <linux/fd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/media/floppy_driver.h"
#include "platform/media/medium.h"

namespace media {
namespace {

using bios::Status;
using floppy::ChangeWatch;

// Direct transfers bypass the page cache, so every request reaches the driver (which checks
// the change line first) and each write's failure is its own; they want aligned buffers.
constexpr size_t DirectAlignment = 4096;

struct FreeAligned {
    void operator()(uint8_t* bytes) const { std::free(bytes); }
};
using AlignedBytes = std::unique_ptr<uint8_t, FreeAligned>;

AlignedBytes aligned_bytes(size_t count) {
    const size_t rounded = (count + DirectAlignment - 1) / DirectAlignment * DirectAlignment;
    return AlignedBytes(static_cast<uint8_t*>(std::aligned_alloc(DirectAlignment, rounded)));
}

class DriveMedium final : public Medium {
  public:
    DriveMedium(std::string device, int descriptor, bool read_only, DiskType type,
                unsigned drive_tracks)
        : Medium(geometry_of(type)), device_(std::move(device)), descriptor_(descriptor),
          read_only_(read_only), watch_(floppy::params_of(type, drive_tracks)) {}

    ~DriveMedium() override { ::close(descriptor_); }

    // Sets the disk's geometry in the driver; the kernel's reason when it refuses.
    int start() { return watch_.start(descriptor_); }

    std::string describe() const override { return "drive '" + device_ + "'"; }

    bool take_change() override { return watch_.check(descriptor_) == ChangeWatch::Seen::Changed; }

    // Every write is in the drive before the BIOS answers.
    Outcome flush() override { return {}; }

  protected:
    Status admit(RequestKind kind, uint8_t, uint8_t) override {
        if (watch_.gone()) return Status::NotReady;
        if (kind == RequestKind::Write || kind == RequestKind::Format) {
            unsigned long flags = 0;
            // The writable flag holds once the driver has checked the disk since it came in.
            if (read_only_ || (floppy::drive_flags(descriptor_, flags) &&
                               (flags & (FD_DISK_WRITABLE | FD_VERIFY)) == 0))
                return Status::WriteProtected;
        }
        // A verify must read the disk, not the driver's copy of the track. Dropping that copy
        // also makes the driver forget that the disk was used, and it marks a change only on a
        // disk used since: on a drive whose change line its seek clears, a disk swapped right
        // then passes for the same one. The verify therefore compares what it reads with what
        // was written (see as_written).
        if (kind == RequestKind::Verify && floppy::control(descriptor_, FDFLUSH) != 0)
            return failure(errno, floppy::Transfer::Verify);
        verifying_ = kind == RequestKind::Verify;
        return Status::Ok;
    }

    Status read_sector(uint8_t cylinder, uint8_t head, uint8_t sector, uint8_t* data) override {
        const ssize_t moved =
            ::pread(descriptor_, sector_buffer_.get(), SectorBytes, offset(cylinder, head, sector));
        const floppy::Transfer kind =
            verifying_ ? floppy::Transfer::Verify : floppy::Transfer::Read;
        if (moved < 0) return failure(errno, kind);
        if (moved != static_cast<ssize_t>(SectorBytes)) return Status::SectorNotFound;
        if (verifying_ && !as_written(cylinder, head, sector)) return swapped();
        std::memcpy(data, sector_buffer_.get(), SectorBytes);
        return Status::Ok;
    }

    // The sectors of one request go to the drive as one transfer when it ends (commit): one
    // per sector would wait a turn of the disk for each.
    Status write_sector(uint8_t cylinder, uint8_t head, uint8_t sector,
                        const uint8_t* data) override {
        if (pending_sectors_ == 0) {
            pending_cylinder_ = cylinder;
            pending_head_ = head;
            pending_first_ = sector;
        }
        std::memcpy(pending_.get() + size_t{pending_sectors_} * SectorBytes, data, SectorBytes);
        ++pending_sectors_;
        return Status::Ok;
    }

    Status commit() override {
        if (pending_sectors_ == 0) return Status::Ok;
        const size_t bytes = size_t{pending_sectors_} * SectorBytes;
        written_ = {pending_cylinder_, pending_head_, pending_first_, 0};
        pending_sectors_ = 0;
        const ssize_t moved = ::pwrite(descriptor_, pending_.get(), bytes,
                                       offset(pending_cylinder_, pending_head_, pending_first_));
        if (moved < 0) return failure(errno, floppy::Transfer::Write);
        if (moved != static_cast<ssize_t>(bytes)) return Status::SectorNotFound;
        written_.sectors = static_cast<uint8_t>(bytes / SectorBytes);
        return Status::Ok;
    }

    // The driver lays down the geometry's sector IDs itself, filled with its own byte; any
    // other fill is written over the new track.
    Status format_track(uint8_t cylinder, uint8_t head, std::span<const SectorId> ids, uint8_t fill,
                        uint8_t gap) override {
        if (!standard_ids(cylinder, head, ids)) return Status::BadCommand;
        if (gap != 0 && gap != watch_.params().fmt_gap) {
            watch_.set_format_gap(gap);
            if (const int error = watch_.arm(descriptor_); error != 0)
                return failure(error, floppy::Transfer::Write);
        }
        // No FDFMTEND: it only drops what the driver holds of the disk, which the format did
        // already, and the drop would let a swapped disk pass (see admit).
        written_ = {};
        format_descr track{0, head, cylinder};
        if (floppy::control(descriptor_, FDFMTBEG) != 0 ||
            floppy::control(descriptor_, FDFMTTRK, &track) != 0)
            return failure(errno, floppy::Transfer::Write);
        std::memset(pending_.get(), fill, geometry().track_bytes());
        if (fill == FD_FILL_BYTE) {
            written_ = {cylinder, head, 1, geometry().sectors};
            return Status::Ok;
        }
        pending_cylinder_ = cylinder;
        pending_head_ = head;
        pending_first_ = 1;
        pending_sectors_ = geometry().sectors;
        return Status::Ok; // the fill goes with commit, which every format ends with
    }

  private:
    // The sectors of the last write or format that reached the disk; their bytes are still
    // in pending_ until the next one.
    struct Written {
        uint8_t cylinder = 0, head = 0, first = 0, sectors = 0;
    };

    // False when a sector just read back differs from what this medium wrote there: the disk
    // in the drive is another one. Sectors written before the last request are not judged.
    bool as_written(uint8_t cylinder, uint8_t head, uint8_t sector) const {
        if (cylinder != written_.cylinder || head != written_.head || sector < written_.first ||
            sector >= written_.first + written_.sectors)
            return true;
        return std::memcmp(sector_buffer_.get(),
                           pending_.get() + size_t(sector - written_.first) * SectorBytes,
                           SectorBytes) == 0;
    }

    // The disk was swapped without the driver telling: the same answer as a change it told.
    Status swapped() {
        written_ = {};
        watch_.lose(descriptor_);
        return Status::DiskChanged;
    }

    off_t offset(uint8_t cylinder, uint8_t head, uint8_t sector) const {
        const Geometry shape = geometry();
        return static_cast<off_t>(
            ((uint64_t{cylinder} * shape.heads + head) * shape.sectors + (sector - 1u)) *
            SectorBytes);
    }

    // The IDs of the geometry's sectors on this track, in any order.
    bool standard_ids(uint8_t cylinder, uint8_t head, std::span<const SectorId> ids) const {
        if (ids.size() != geometry().sectors) return false;
        std::vector<bool> seen(size_t{geometry().sectors} + 1);
        for (const SectorId& id : ids) {
            if (id.cylinder != cylinder || id.head != head || id.sector < 1 ||
                id.sector > geometry().sectors || seen[id.sector])
                return false;
            seen[id.sector] = true;
        }
        return true;
    }

    // A failed transfer: a disk that changed or left shows first, else the error's meaning.
    Status failure(int error, floppy::Transfer kind) {
        switch (watch_.check(descriptor_)) {
        case ChangeWatch::Seen::Changed:
            return Status::DiskChanged;
        case ChangeWatch::Seen::Empty:
            return Status::NotReady;
        case ChangeWatch::Seen::Same:
            break;
        }
        unsigned long flags = FD_DISK_WRITABLE;
        floppy::drive_flags(descriptor_, flags);
        return floppy::status_of_error(error, kind, flags);
    }

    std::string device_;
    int descriptor_;
    bool read_only_;
    ChangeWatch watch_;
    bool verifying_ = false;
    AlignedBytes sector_buffer_ = aligned_bytes(SectorBytes);
    AlignedBytes pending_ = aligned_bytes(geometry().track_bytes());
    uint8_t pending_cylinder_ = 0, pending_head_ = 0, pending_first_ = 0, pending_sectors_ = 0;
    Written written_;
};

// Raw commands are offered when the kernel takes the call at all: asked with no command, it
// answers a fault where it has them, "not supported" where it was built without.
bool raw_commands_offered(int descriptor) {
    if (::ioctl(descriptor, FDRAWCMD, nullptr) == 0) return true;
    return errno != EOPNOTSUPP && errno != ENOTTY && errno != EINVAL && errno != EPERM;
}

} // namespace

Opened open_floppy_device(const std::string& device, DiskType type) {
    Opened opened;
    const std::string name = "drive '" + device + "'";
    struct stat info {};
    if (::stat(device.c_str(), &info) != 0) {
        opened.failure = "cannot open " + name + ": " + std::strerror(errno);
        return opened;
    }
    if (!S_ISBLK(info.st_mode)) {
        opened.failure = "cannot open " + name + ": not a floppy drive";
        return opened;
    }
    // Not blocking: the driver then opens a drive with no disk, or a protected one, for writing.
    constexpr int Flags = O_NONBLOCK | O_DIRECT | O_CLOEXEC;
    bool read_only = false;
    int descriptor = ::open(device.c_str(), O_RDWR | Flags);
    if (descriptor < 0 && (errno == EROFS || errno == EACCES)) {
        descriptor = ::open(device.c_str(), O_RDONLY | Flags);
        read_only = true;
    }
    if (descriptor < 0) {
        opened.failure = "cannot open " + name + ": " + std::strerror(errno);
        return opened;
    }
    unsigned long flags = 0;
    floppy_drive_params drive{};
    if (!floppy::drive_flags(descriptor, flags) ||
        floppy::control(descriptor, FDGETDRVPRM, &drive) != 0) {
        opened.failure = "cannot use " + name + ": " + floppy::unusable_reason(errno);
        ::close(descriptor);
        return opened;
    }
    if (raw_commands_offered(descriptor)) {
        ::close(descriptor);
        return floppy::open_raw_command_drive(device, type);
    }
    auto medium = std::make_unique<DriveMedium>(device, descriptor, read_only, type, drive.tracks);
    if (const int error = medium->start(); error != 0) {
        opened.failure = "cannot use " + name +
                         ": the kernel's floppy driver refuses its geometry (" +
                         std::strerror(error) + ")";
        return opened;
    }
    opened.medium = std::move(medium);
    return opened;
}

} // namespace media
