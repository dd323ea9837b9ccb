#pragma once
// A floppy disk as the BIOS sees it: tracks of 512-byte sectors addressed by cylinder, head
// and sector ID, each request answered with a BIOS status. The public calls check every
// address against the disk's geometry and the write protection before a concrete medium
// (image file, real drive, memory, fault injector) is asked, so no medium trusts its store to
// reject a bad address.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/bios/bios_disk.h"

namespace media {

constexpr size_t SectorBytes = 512;
constexpr uint8_t SectorSizeCode512 = 2; // N of an address field: 128 << N bytes

// Disk type codes, as the engine numbers them.
enum class DiskType : uint8_t {
    Kb360 = 0,
    Mb12 = 1,
    Kb720 = 2,
    Mb144 = 3,
    Mb288 = 4,
};

struct Geometry {
    uint16_t cylinders = 0;
    uint8_t heads = 0;
    uint8_t sectors = 0; // per track, numbered from 1
    size_t track_bytes() const { return size_t{sectors} * SectorBytes; }
    size_t total_bytes() const { return size_t{cylinders} * heads * track_bytes(); }
    friend bool operator==(const Geometry&, const Geometry&) = default;
};

Geometry geometry_of(DiskType type);
// The disk type whose whole image has this many bytes, if any.
std::optional<DiskType> disk_type_of_size(uint64_t bytes);

// The address field of one sector as a format request gives it.
struct SectorId {
    uint8_t cylinder = 0, head = 0, sector = 0, size_code = SectorSizeCode512;
};

enum class Protection : uint8_t { Writable, WriteProtected };

// The result of a transfer: the status, and how many sectors went through before it.
struct Transfer {
    bios::Status status = bios::Status::Ok;
    uint8_t sectors_done = 0;
    bool ok() const { return status == bios::Status::Ok; }
};

// The result of writing back or closing: empty message on success.
struct Outcome {
    std::string failure;
    bool ok() const { return failure.empty(); }
};

class Medium {
  public:
    virtual ~Medium() = default;

    Geometry geometry() const { return geometry_; }
    Protection protection() const { return protection_; }
    void set_protection(Protection protection) { protection_ = protection; }
    // A one-line description for messages ("image 'disk001.img'").
    virtual std::string describe() const = 0;

    // Transfers count sectors from sector on one track; stops at the first failing sector.
    Transfer read(uint8_t cylinder, uint8_t head, uint8_t sector, uint8_t count, uint8_t* data);
    Transfer write(uint8_t cylinder, uint8_t head, uint8_t sector, uint8_t count,
                   const uint8_t* data);
    // A verify reads the sectors and discards them; a CRC error shows as it would on a read.
    Transfer verify(uint8_t cylinder, uint8_t head, uint8_t sector, uint8_t count);
    // Lays down a new track with these address fields, every sector filled with fill.
    bios::Status format(uint8_t cylinder, uint8_t head, std::span<const SectorId> ids, uint8_t fill,
                        uint8_t gap);

    // True once after the medium itself saw its disk change (a real drive's change line, an
    // injected fault); the drive bay keeps its own flag for an emulated insertion.
    virtual bool take_change() { return false; }
    // Puts everything written so far into the backing store.
    virtual Outcome flush() = 0;
    // Why the host refused to store what was written (a full or failing file system under an
    // image), once it has: no other disk in the same place would fare better.
    virtual std::string host_failure() const { return {}; }

  protected:
    explicit Medium(Geometry geometry) : geometry_(geometry) {}
    void set_geometry(Geometry geometry) { geometry_ = geometry; }

    // Addresses reaching these are inside the geometry: cylinder < cylinders, head < heads,
    // 1 <= sector <= sectors. Writes and formats reach them only on a writable medium.
    virtual bios::Status read_sector(uint8_t cylinder, uint8_t head, uint8_t sector,
                                     uint8_t* data) = 0;
    virtual bios::Status write_sector(uint8_t cylinder, uint8_t head, uint8_t sector,
                                      const uint8_t* data) = 0;
    virtual bios::Status format_track(uint8_t cylinder, uint8_t head, std::span<const SectorId> ids,
                                      uint8_t fill, uint8_t gap) = 0;
    // Called once after every write or format request, successful or not.
    virtual bios::Status commit() { return bios::Status::Ok; }

    enum class RequestKind : uint8_t { Read, Write, Verify, Format };
    // Called first for every request; anything but Ok fails the request with that status.
    virtual bios::Status admit(RequestKind, uint8_t /*cylinder*/, uint8_t /*head*/) {
        return bios::Status::Ok;
    }

    friend class FaultyMedium;

  private:
    bool inside(uint8_t cylinder, uint8_t head, uint8_t sector) const;
    template <typename Step>
    Transfer each_sector(uint8_t cylinder, uint8_t head, uint8_t sector, uint8_t count, Step step);
    Geometry geometry_;
    Protection protection_ = Protection::Writable;
};

// A disk held in memory: tracks are unformatted until formatted, unless made formatted.
enum class Formatting : uint8_t { Blank, Formatted };
std::unique_ptr<Medium> make_memory_medium(DiskType type,
                                           Formatting formatting = Formatting::Formatted,
                                           uint8_t fill = 0xF6);

// Which libdsk driver holds an image.
enum class ImageKind : uint8_t {
    Raw,       // .img, .ima, .flp: the sectors in order, nothing else
    ImageDisk, // .imd: keeps unformatted tracks and sector IDs
};
// The kind an image file name implies: .imd is ImageDisk, everything else raw.
ImageKind image_kind_of(const std::string& path);

struct Opened {
    std::unique_ptr<Medium> medium;
    std::string failure; // why it could not be opened, when medium is null
};

// Opens an image file, or creates it when missing. A raw image of a known size has that
// size's geometry; an empty, missing or shorter one has the geometry of type, with the tracks
// beyond its end unformatted (formatting a track grows the file). An ImageDisk image has the
// geometry of type.
Opened open_image(const std::string& path, DiskType type, ImageKind kind);
Opened open_image(const std::string& path, DiskType type);
// Whether raw images are forced to their disks on a thread of their own once they leave the
// drive, while the program goes on with the next disk, instead of before the eject returns.
// A failed one is then told by settle_image_syncs, which a program must call before it says
// its images are written.
void sync_images_behind(bool behind);
// Waits until every image handed to the thread is on its disk; a line for each that failed
// ("cannot write back disk image 'disk003.img': Input/output error"), in the order ejected.
std::vector<std::string> settle_image_syncs();
// Whether image files opened from now on are held locked against other processes while they
// are open: a backup turns it on, so that a second backup meeting one of its images is refused
// it ("cannot open disk image 'disk001.img': another backup is writing it") before it writes
// anything. A restore reads a set while nothing writes it, and takes no lock.
void lock_images_opened(bool lock);
// Keeps the lock this process holds on the image at path until the program ends: a backup
// holds every disk it wrote for the whole run (the first ones of a set of very many).
void keep_image_locked(const std::string& path);
// A real drive through the Linux floppy driver ("/dev/fd0").
Opened open_floppy_device(const std::string& device, DiskType type);

// The BIOS status a libdsk error number stands for.
bios::Status status_of_libdsk_error(int error);

} // namespace media
