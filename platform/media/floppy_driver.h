#pragma once
// What both real-drive media need of the Linux floppy driver: the geometry it reads a disk
// with, the disk-change watch, and the reading of its errors as BIOS statuses.
#include <linux/fd.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <string>

#include "platform/bios/bios_disk.h"
#include "platform/media/medium.h"

namespace media::floppy {

// A driver call, made again when a signal cut it short: the driver gives up a command it
// waits on for any signal (a stop and continue, a handler that ran) and answers EINTR, which
// says nothing about the drive. 0, or -1 and errno.
template <typename... Argument>
int control(int descriptor, unsigned long request, Argument... argument) {
    int result = 0;
    do {
        result = ::ioctl(descriptor, request, argument...);
    } while (result != 0 && errno == EINTR);
    return result;
}

// The driver's parameters for a disk type in this drive (drive_tracks: how many tracks the
// drive steps over; a 40-track disk in an 80-track drive is read with double steps).
floppy_struct params_of(DiskType type, unsigned drive_tracks);

// The driver forgets the geometry a program set (FDSETPRM) whenever it sees the change line,
// and counts the changes it acted on; neither moves on a non-blocking status call alone, so
// the watch polls the drive and reads both. A disk change between two requests is then seen
// before the next request reaches the disk.
// A drive medium stands for the disk that was in the drive when the program put it there:
// once that disk left, the medium is gone for good (every request is "not ready") and the
// program must insert again, so a disk swapped in unasked is never written as the old one.
class ChangeWatch {
  public:
    enum class Seen : uint8_t { Same, Changed, Empty };

    explicit ChangeWatch(floppy_struct params) : params_(params) {}

    // Sets the geometry, drops what the driver holds of the disk and takes the disk in the
    // drive now as the medium's; 0 or the error number.
    int start(int descriptor);
    // Polls the drive: Changed once after another disk came in (the watch is armed again),
    // Empty while no disk is in the drive.
    Seen check(int descriptor);
    // True once the disk taken at the start left the drive.
    bool gone() const { return gone_; }
    // Takes the disk as gone on the medium's own evidence (what it reads is not what it wrote).
    void lose(int descriptor) {
        gone_ = true;
        arm(descriptor);
    }
    // Sets the geometry again (after a change of the format gap); 0 or the error number.
    int arm(int descriptor);

    const floppy_struct& params() const { return params_; }
    void set_format_gap(uint8_t gap) { params_.fmt_gap = gap; }

  private:
    bool geometry_kept(int descriptor) const;
    floppy_struct params_;
    int generation_ = -1;
    bool gone_ = false;
};

// Watches the drive, while the program asks for a disk, for another disk to come in. The sign
// that the disk left is the loss of the drive's geometry, which the driver drops whenever it
// sees the change line, also after a disk it never read (it marks no change then); a disk has
// come in once a geometry set again holds, the line cleared by a seek with a disk there. Until
// then the drive is left as the medium that opens next leaves it itself; a change it cannot
// see leaves the request to the key.
class ArrivalWatch {
  public:
    ArrivalWatch(const std::string& device, DiskType type);
    ~ArrivalWatch();
    ArrivalWatch(const ArrivalWatch&) = delete;
    ArrivalWatch& operator=(const ArrivalWatch&) = delete;

    // Polls the drive; true once a disk came in after the one there at the start left.
    bool arrived();

  private:
    int descriptor_;
    ChangeWatch drive_;
    bool left_ = false;
};

// The drive opened for the driver's requests alone, setting the geometry among them: for
// writing (the driver takes that request from writers only), not blocking (so that an empty
// drive or a protected disk opens too); -1 and errno when it cannot be.
int open_for_geometry(const std::string& device);

// The driver's flags of the last poll; false when the descriptor is no floppy drive.
bool drive_flags(int descriptor, unsigned long& flags);

// What a failed transfer means to the BIOS, from the error number and what the drive says.
enum class Transfer : uint8_t { Read, Write, Verify };
bios::Status status_of_error(int error, Transfer kind, unsigned long drive_flags);

// Why a descriptor cannot be driven through either interface, for the one message that says so.
std::string unusable_reason(int error);

// The drive through libdsk's raw controller commands, for kernels that still offer them.
Opened open_raw_command_drive(const std::string& device, DiskType type);

} // namespace media::floppy
