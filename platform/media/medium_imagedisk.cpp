// ImageDisk images, kept by libdsk, which holds the whole disk in memory until the image is
// closed. libdsk is trusted only for moving sector bytes: the geometry comes from the disk type,
// every address is checked before libdsk sees it, write protection is ours, and its own retries
// are off so that the engine's tries are the only ones.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <libdsk.h>

#include "platform/media/image_lock.h"
#include "platform/media/libdsk_support.h"
#include "platform/media/medium_image_files.h"

namespace media {
namespace {

using bios::Status;

constexpr unsigned LibdskTries = 1;

class ImageDiskMedium final : public Medium {
  public:
    ImageDiskMedium(std::string path, DiskType type, Geometry geometry, bool read_only)
        : Medium(geometry), path_(std::move(path)), libdsk_geometry_(libdsk::geometry_of(type)) {
        libdsk_geometry_.dg_sectors = geometry.sectors;
        libdsk_geometry_.dg_cylinders = geometry.cylinders;
        if (read_only) set_protection(Protection::WriteProtected);
    }

    ~ImageDiskMedium() override { close_handle(); }

    // Opens (or, for a blank image, creates) the image, kept locked by lock, or locked once it
    // exists; the reason on failure.
    std::string start(bool create, std::shared_ptr<const detail::ImageLock> lock) {
        const dsk_err_t error = open_handle(create);
        if (error != DSK_ERR_OK) return libdsk::message_of(error);
        if (lock) {
            lock_ = std::move(lock);
            return {};
        }
        detail::LockTaken taken = detail::lock_image(path_);
        lock_ = std::move(taken.lock);
        return taken.failure;
    }

    std::string describe() const override { return "ImageDisk image '" + path_ + "'"; }

    Outcome flush() override {
        if (!failure_.empty()) return {failure_};
        if (!handle_ || !dsk_dirty(handle_)) return {};
        // The image is only written when libdsk closes it; it is opened again on next use.
        const dsk_err_t error = close_handle();
        if (error != DSK_ERR_OK) {
            failure_ = libdsk::message_of(error);
            return {failure_};
        }
        return {};
    }

  protected:
    Status read_sector(uint8_t cylinder, uint8_t head, uint8_t sector, uint8_t* data) override {
        if (const Status ready = ensure_open(); ready != Status::Ok) return ready;
        const dsk_err_t error = dsk_pread(handle_, &libdsk_geometry_, data, cylinder, head, sector);
        return sector_status(error, cylinder, head);
    }

    Status write_sector(uint8_t cylinder, uint8_t head, uint8_t sector,
                        const uint8_t* data) override {
        if (const Status ready = ensure_open(); ready != Status::Ok) return ready;
        const dsk_err_t error =
            dsk_pwrite(handle_, &libdsk_geometry_, data, cylinder, head, sector);
        return sector_status(error, cylinder, head);
    }

    Status format_track(uint8_t cylinder, uint8_t head, std::span<const SectorId> ids, uint8_t fill,
                        uint8_t gap) override {
        if (const Status ready = ensure_open(); ready != Status::Ok) return ready;
        return libdsk::format_track(handle_, libdsk_geometry_, cylinder, head, ids, fill, gap);
    }

  private:
    // libdsk answers "no address mark" for a sector missing from a formatted ImageDisk track;
    // the BIOS calls that "sector not found".
    Status sector_status(dsk_err_t error, uint8_t cylinder, uint8_t head) {
        if (error == DSK_ERR_NOADDR && track_formatted(cylinder, head))
            return Status::SectorNotFound;
        return status_of_libdsk_error(error);
    }

    bool track_formatted(uint8_t cylinder, uint8_t head) {
        dsk_psect_t count = 0;
        DSK_FORMAT* ids = nullptr;
        const dsk_err_t error =
            dsk_ptrackids(handle_, &libdsk_geometry_, cylinder, head, &count, &ids);
        if (ids) dsk_free(ids);
        return error == DSK_ERR_OK && count > 0;
    }

    Status ensure_open() {
        if (!failure_.empty()) return Status::NotReady;
        if (handle_) return Status::Ok;
        const dsk_err_t error = open_handle(false);
        if (error != DSK_ERR_OK) {
            failure_ = libdsk::message_of(error);
            return Status::NotReady;
        }
        return Status::Ok;
    }

    dsk_err_t open_handle(bool create) {
        errno = 0;
        dsk_err_t error = create ? dsk_creat(&handle_, path_.c_str(), "imd", nullptr)
                                 : dsk_open(&handle_, path_.c_str(), "imd", nullptr);
        if (error != DSK_ERR_OK) {
            handle_ = nullptr;
            return error;
        }
        dsk_set_retry(handle_, LibdskTries);
        return DSK_ERR_OK;
    }

    dsk_err_t close_handle() {
        if (!handle_) return DSK_ERR_OK;
        errno = 0;
        return dsk_close(&handle_); // sets handle_ to null whatever the result
    }

    std::string path_;
    DSK_GEOMETRY libdsk_geometry_;
    DSK_PDRIVER handle_ = nullptr;
    std::shared_ptr<const detail::ImageLock> lock_;
    std::string failure_; // set once the image is lost; every later request is not ready
};

// ImageDisk layout: a text header ended by 1Ah, then per track a mode, cylinder, head (bit 7:
// a cylinder map follows, bit 6: a head map follows), sector count and size code, the sector
// numbers, the optional maps, and per sector a record type: 0 no data, odd the sector's
// bytes, even one byte that fills the sector.
constexpr uint8_t ImdHeaderEnd = 0x1A;
constexpr uint8_t ImdLastMode = 5;
constexpr uint8_t ImdCylinderMap = 0x80;
constexpr uint8_t ImdHeadMap = 0x40;
constexpr uint8_t ImdLargestSizeCode = 6;
constexpr uint8_t ImdLastRecordType = 8;
constexpr uint64_t ImdLargestFile = 8u << 20; // far above any floppy's image

// libdsk's reader trusts the file (it leaks or worse on malformed ones), so an image is walked
// through once before libdsk sees it. Empty when the layout holds, else what is wrong.
std::string check_imd_layout(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::strerror(errno);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
    if (bytes.size() > ImdLargestFile) return "too large for a floppy disk image";
    constexpr char Signature[] = {'I', 'M', 'D', ' '};
    if (bytes.size() < sizeof Signature ||
        !std::equal(std::begin(Signature), std::end(Signature), bytes.begin()))
        return "not an ImageDisk image";
    size_t at = 0;
    while (at < bytes.size() && bytes[at] != ImdHeaderEnd)
        ++at;
    if (at == bytes.size()) return "damaged or truncated (no end of header)";
    ++at;
    const auto truncated = [] { return std::string("damaged or truncated"); };
    while (at < bytes.size()) {
        if (bytes.size() - at < 5) return truncated();
        const uint8_t mode = bytes[at], head = bytes[at + 2], sectors = bytes[at + 3],
                      size_code = bytes[at + 4];
        at += 5;
        if (mode > ImdLastMode || size_code > ImdLargestSizeCode || (head & 0x3F) > 1)
            return "damaged (bad track header)";
        const size_t maps =
            1u + ((head & ImdCylinderMap) ? 1u : 0u) + ((head & ImdHeadMap) ? 1u : 0u);
        if (bytes.size() - at < maps * sectors) return truncated();
        at += maps * sectors;
        const size_t sector_bytes = size_t{128} << size_code;
        for (unsigned sector = 0; sector < sectors; ++sector) {
            if (at >= bytes.size()) return truncated();
            const uint8_t type = bytes[at++];
            if (type > ImdLastRecordType) return "damaged (bad sector record)";
            const size_t record = type == 0 ? 0 : (type % 2 == 1 ? sector_bytes : 1);
            if (bytes.size() - at < record) return truncated();
            at += record;
        }
    }
    return {};
}

} // namespace

namespace image_files {

Opened open_imagedisk_image(const std::string& path, DiskType type, bool exists, uint64_t size,
                            bool read_only) {
    Opened opened;
    // libdsk lays 2.88 MB tracks down in a recording mode ImageDisk files cannot name.
    if (type == DiskType::Mb288) {
        opened.failure = "2.88 MB disks are kept only as raw images";
        return opened;
    }
    // An image that exists is locked before it is read, and before libdsk empties it to create
    // it afresh.
    detail::LockTaken taken = detail::lock_image(path);
    if (!taken.failure.empty()) {
        opened.failure = "cannot open ImageDisk image '" + path + "': " + taken.failure;
        return opened;
    }
    const bool blank = !exists || size == 0;
    if (!blank) {
        if (std::string damage = check_imd_layout(path); !damage.empty()) {
            opened.failure = "cannot read ImageDisk image '" + path + "': " + damage;
            return opened;
        }
    }
    auto medium = std::make_unique<ImageDiskMedium>(path, type, geometry_of(type), read_only);
    if (std::string failure = medium->start(blank, std::move(taken.lock)); !failure.empty()) {
        opened.failure = blank ? "cannot create ImageDisk image '" + path + "': " + failure
                               : "cannot read ImageDisk image '" + path + "': " + failure;
        return opened;
    }
    opened.medium = std::move(medium);
    return opened;
}

} // namespace image_files
} // namespace media
