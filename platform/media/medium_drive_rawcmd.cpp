// A real drive through libdsk's raw controller commands, where the kernel still offers them:
// sector IDs, fill bytes and error bytes are then the controller's own. libdsk's own retries
// are off so that the engine's tries are the only ones. libdsk never reports a disk change,
// so the driver's change watch runs beside it on a descriptor of its own.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/media/floppy_driver.h"
#include "platform/media/libdsk_support.h"

namespace media {
namespace {

using bios::Status;

constexpr unsigned LibdskTries = 1;

class RawCommandDrive final : public Medium {
  public:
    // Takes over the descriptor in watched: the destructor closes it, so the caller must not. No
    // sector may be moved until start() has opened the libdsk handle.
    RawCommandDrive(std::string device, DiskType type, int watched, unsigned drive_tracks)
        : Medium(media::geometry_of(type)), device_(std::move(device)),
          libdsk_geometry_(libdsk::geometry_of(type)), watched_(watched),
          watch_(floppy::params_of(type, drive_tracks)) {}

    ~RawCommandDrive() override {
        // The handle is still null when start() never ran or failed in dsk_open; watched_ is
        // closed in either case.
        if (handle_) dsk_close(&handle_);
        ::close(watched_);
    }

    // An empty string means success. errno is cleared first so that a value left by an earlier
    // call cannot pass for one set by dsk_open. When the watch fails to start, the open handle is
    // left for the destructor to close.
    std::string start() {
        errno = 0;
        if (const dsk_err_t error = dsk_open(&handle_, device_.c_str(), "floppy", nullptr);
            error != DSK_ERR_OK) {
            handle_ = nullptr;
            return libdsk::message_of(error);
        }
        dsk_set_retry(handle_, LibdskTries);
        if (const int error = watch_.start(watched_); error != 0) return std::strerror(error);
        return {};
    }

    std::string describe() const override { return "drive '" + device_ + "'"; }

    bool take_change() override {
        // Seen::Empty gives false just as Seen::Same does; a missing disk is answered by admit,
        // through gone().
        return watch_.check(watched_) == floppy::ChangeWatch::Seen::Changed;
    }

    Outcome flush() override { return {}; }

  protected:
    // Write protection is not tested here, so a write to a protected disk gets the status that
    // libdsk's error maps to.
    Status admit(RequestKind, uint8_t, uint8_t) override {
        return watch_.gone() ? Status::NotReady : Status::Ok;
    }

    Status read_sector(uint8_t cylinder, uint8_t head, uint8_t sector, uint8_t* data) override {
        return status_of_libdsk_error(
            dsk_pread(handle_, &libdsk_geometry_, data, cylinder, head, sector));
    }

    Status write_sector(uint8_t cylinder, uint8_t head, uint8_t sector,
                        const uint8_t* data) override {
        // Each sector goes to libdsk within the call, so nothing is gathered for a commit and
        // flush has nothing to send.
        return status_of_libdsk_error(
            dsk_pwrite(handle_, &libdsk_geometry_, data, cylinder, head, sector));
    }

    Status format_track(uint8_t cylinder, uint8_t head, std::span<const SectorId> ids, uint8_t fill,
                        uint8_t gap) override {
        return libdsk::format_track(handle_, libdsk_geometry_, cylinder, head, ids, fill, gap);
    }

  private:
    std::string device_;
    DSK_GEOMETRY libdsk_geometry_;
    DSK_PDRIVER handle_ = nullptr;
    int watched_;
    floppy::ChangeWatch watch_;
};

} // namespace

Opened floppy::open_raw_command_drive(const std::string& device, DiskType type) {
    Opened opened;
    const int watched = floppy::open_for_geometry(device);
    floppy_drive_params drive{};
    if (watched < 0 || ::ioctl(watched, FDGETDRVPRM, &drive) != 0) {
        // The reason is taken from errno before the close below, which may change it.
        opened.failure = "cannot use drive '" + device + "': " + floppy::unusable_reason(errno);
        if (watched >= 0) ::close(watched);
        return opened;
    }
    // The medium owns watched from here on, so the failure return below needs no close of its own.
    auto medium = std::make_unique<RawCommandDrive>(device, type, watched, drive.tracks);
    if (std::string failure = medium->start(); !failure.empty()) {
        opened.failure =
            "cannot use drive '" + device + "' through raw floppy commands: " + failure;
        return opened;
    }
    opened.medium = std::move(medium);
    return opened;
}

} // namespace media
