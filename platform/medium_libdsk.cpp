// Disk image files: ImageDisk images kept by libdsk, and raw images, which hold nothing but
// the sectors in order and are read and written here directly. libdsk is trusted only for moving
// sector bytes: the geometry comes from the disk type and the file size, every address is checked
// before libdsk sees it, write protection is ours, and its own retries are off so that the engine's
// tries are the only ones.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <libdsk.h>

#include "platform/libdsk_support.h"
#include "platform/medium.h"

namespace media {
namespace {

using bios::Status;

constexpr unsigned LibdskTries = 1;
constexpr uint8_t SkippedTrackFill = 0xE5;

enum class Store : uint8_t {
    RawImage,  // each request reaches the file before the BIOS answers
    ImageDisk, // libdsk holds the whole disk in memory until the image is closed
};

class LibdskMedium final : public Medium {
  public:
    LibdskMedium(std::string path, Store store, DiskType type, Geometry geometry)
        : Medium(geometry), path_(std::move(path)), store_(store),
          libdsk_geometry_(libdsk::geometry_of(type)) {
        libdsk_geometry_.dg_sectors = geometry.sectors;
        libdsk_geometry_.dg_cylinders = geometry.cylinders;
    }

    ~LibdskMedium() override {
        if (store_ == Store::RawImage) write_pending();
        close_handle();
        if (raw_file_ >= 0) ::close(raw_file_);
    }

    // Opens (or, for a blank image, creates) the store; the reason on failure.
    std::string start(bool create) {
        struct stat info {};
        if (::stat(path_.c_str(), &info) == 0) {
            extent_ = static_cast<uint64_t>(info.st_size);
            // Root may write anything, so a read-only image is protected here.
            if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
                set_protection(Protection::WriteProtected);
        }
        if (store_ == Store::RawImage) return open_raw_file();
        const dsk_err_t error = open_handle(create);
        if (error != DSK_ERR_OK) return libdsk::message_of(error);
        return {};
    }

    std::string host_failure() const override { return host_failure_; }

    std::string describe() const override {
        switch (store_) {
        case Store::RawImage:
            return "disk image '" + path_ + "'";
        case Store::ImageDisk:
            return "ImageDisk image '" + path_ + "'";
        }
        return path_;
    }

    Outcome flush() override {
        if (!failure_.empty()) return {failure_};
        if (store_ == Store::RawImage) {
            if (write_pending() != Status::Ok) {
                failure_ = errno != 0 ? std::strerror(errno) : "short write";
                return {failure_};
            }
            return sync_raw_file();
        }
        if (store_ != Store::ImageDisk || !handle_ || !dsk_dirty(handle_)) return {};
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
        if (store_ == Store::RawImage) {
            if (!sector_in_file(cylinder, head, sector)) return Status::AddressMarkNotFound;
            if (const Status written = write_pending(); written != Status::Ok) return written;
            if (const CachedTrack* cached = cached_track(cylinder, head)) {
                std::memcpy(data, &cached->bytes[(sector - 1u) * SectorBytes], SectorBytes);
                return Status::Ok;
            }
            return raw_transfer(
                ::pread(raw_file_, data, SectorBytes, file_offset(cylinder, head, sector)));
        }
        if (const Status ready = ensure_open(); ready != Status::Ok) return ready;
        const dsk_err_t error = dsk_pread(handle_, &libdsk_geometry_, data, cylinder, head, sector);
        return sector_status(error, cylinder, head);
    }

    Status write_sector(uint8_t cylinder, uint8_t head, uint8_t sector,
                        const uint8_t* data) override {
        if (store_ == Store::RawImage) {
            if (!sector_in_file(cylinder, head, sector)) return Status::AddressMarkNotFound;
            const int track = track_number(cylinder, head);
            // Sectors join the run waiting for the file when they lie in it or just after it.
            if (pending_sectors_ > 0 && (track != pending_track_ || sector < pending_first_ ||
                                         sector > pending_first_ + pending_sectors_))
                if (const Status written = write_pending(); written != Status::Ok) return written;
            if (pending_sectors_ == 0) {
                pending_track_ = track;
                pending_first_ = sector;
            }
            std::memcpy(&pending_[(sector - 1u) * SectorBytes], data, SectorBytes);
            if (sector == pending_first_ + pending_sectors_) ++pending_sectors_;
            // The kept copy of the track shows what the file holds once the request ends.
            if (CachedTrack* cached = find_cached(track))
                std::memcpy(&cached->bytes[(sector - 1u) * SectorBytes], data, SectorBytes);
            return Status::Ok;
        }
        if (const Status ready = ensure_open(); ready != Status::Ok) return ready;
        const dsk_err_t error =
            dsk_pwrite(handle_, &libdsk_geometry_, data, cylinder, head, sector);
        return sector_status(error, cylinder, head);
    }

    Status format_track(uint8_t cylinder, uint8_t head, std::span<const SectorId> ids, uint8_t fill,
                        uint8_t gap) override {
        if (store_ == Store::RawImage) {
            if (const Status written = write_pending(); written != Status::Ok) return written;
            return format_raw_track(cylinder, head, fill);
        }
        if (const Status ready = ensure_open(); ready != Status::Ok) return ready;
        return libdsk::format_track(handle_, libdsk_geometry_, cylinder, head, ids, fill, gap);
    }

    Status commit() override {
        if (store_ != Store::RawImage) return Status::Ok;
        // A track just formatted waits for the request after the format, which is as a rule
        // the write of its sectors: the track then reaches the file once.
        if (format_pending_) {
            format_pending_ = false;
            return Status::Ok;
        }
        return write_pending();
    }

  private:
    static constexpr int NoTrack = -1;
    static constexpr size_t CachedTracks = 4;

    struct CachedTrack {
        explicit CachedTrack(size_t track_bytes) : bytes(track_bytes) {}
        int track = NoTrack;
        uint64_t last_use = 0;
        std::vector<uint8_t> bytes;
    };

    int track_number(uint8_t cylinder, uint8_t head) const {
        return cylinder * geometry().heads + head;
    }

    // A raw image keeps back only a track just formatted, until the next request: the sectors
    // of a write request go to the file in one piece when the request ends, before the BIOS
    // answers, together with the track's format when it was the request before. Waiting for
    // the host's own disk as well is left to the flush when the disk leaves the drive, once per
    // disk rather than once per track.
    Status write_pending() {
        if (pending_sectors_ == 0) return Status::Ok;
        const size_t bytes = size_t{pending_sectors_} * SectorBytes;
        const off_t at = static_cast<off_t>(uint64_t(pending_track_) * geometry().track_bytes() +
                                            (pending_first_ - 1u) * SectorBytes);
        pending_sectors_ = 0;
        raw_written_ = true;
        errno = 0;
        const ssize_t moved =
            ::pwrite(raw_file_, &pending_[(pending_first_ - 1u) * SectorBytes], bytes, at);
        if (moved == static_cast<ssize_t>(bytes)) return Status::Ok;
        // The kept copy no longer shows what the file holds.
        if (CachedTrack* cached = find_cached(pending_track_)) cached->track = NoTrack;
        return host_refused(moved);
    }

    CachedTrack* find_cached(int track) {
        for (CachedTrack& cached : cache_)
            if (cached.track == track) return &cached;
        return nullptr;
    }

    // The slot for track: the one that holds it, or the one used longest ago.
    CachedTrack& cache_slot(int track) {
        CachedTrack* slot = find_cached(track);
        if (slot == nullptr) {
            slot = &cache_[0];
            for (CachedTrack& cached : cache_)
                if (cached.last_use < slot->last_use) slot = &cached;
            slot->track = NoTrack;
        }
        slot->last_use = ++use_count_;
        return *slot;
    }

    // The track's sectors that lie in the file, read in one piece as a read or verify request
    // will ask for them one after another; null when the file no longer holds them.
    const CachedTrack* cached_track(uint8_t cylinder, uint8_t head) {
        const int track = track_number(cylinder, head);
        CachedTrack& slot = cache_slot(track);
        if (slot.track == track) return &slot;
        const uint64_t start = sector_offset(cylinder, head, 1);
        const size_t bytes = std::min<uint64_t>(geometry().track_bytes(), extent_ - start);
        if (::pread(raw_file_, slot.bytes.data(), bytes, static_cast<off_t>(start)) !=
            static_cast<ssize_t>(bytes))
            return nullptr;
        slot.track = track;
        return &slot;
    }

    std::string open_raw_file() {
        raw_file_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        const int refused = errno;
        if (raw_file_ < 0 && (errno == EACCES || errno == EROFS)) {
            raw_file_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
            if (raw_file_ >= 0) set_protection(Protection::WriteProtected);
        }
        // A missing image in a folder that cannot be written is refused for the folder's reason.
        if (raw_file_ < 0) return std::strerror(errno == ENOENT ? refused : errno);
        return {};
    }

    // A write the file took only in part, or not at all: the host's reason is kept. A short
    // write is a full file system, which the next write would have said.
    Status host_refused(ssize_t moved) {
        host_failure_ = std::strerror(moved < 0 ? errno : ENOSPC);
        return Status::ControllerFailure;
    }

    Status raw_transfer(ssize_t moved) {
        if (moved == static_cast<ssize_t>(SectorBytes)) return Status::Ok;
        // Short only when the file shrank under us: that part of the disk is gone.
        return moved < 0 ? Status::ControllerFailure : Status::AddressMarkNotFound;
    }

    Outcome sync_raw_file() {
        if (!raw_written_) return {};
        if (::fdatasync(raw_file_) != 0) {
            failure_ = std::strerror(errno);
            return {failure_};
        }
        raw_written_ = false;
        return {};
    }

    off_t file_offset(uint8_t cylinder, uint8_t head, uint8_t sector) const {
        return static_cast<off_t>(sector_offset(cylinder, head, sector));
    }

    uint64_t sector_offset(uint8_t cylinder, uint8_t head, uint8_t sector) const {
        const Geometry shape = geometry();
        return ((uint64_t{cylinder} * shape.heads + head) * shape.sectors + (sector - 1u)) *
               SectorBytes;
    }

    // Past the end of a raw image lies disk that was never formatted.
    bool sector_in_file(uint8_t cylinder, uint8_t head, uint8_t sector) const {
        return sector_offset(cylinder, head, sector) + SectorBytes <= extent_;
    }

    // A raw image has room for exactly the geometry's sectors on each track and no address
    // fields, so a format fills the whole track, as the new track's sectors would read. A
    // track beyond the end of the file grows it; the tracks skipped on the way get the filler
    // that images made by libdsk's own raw driver have always had there.
    Status format_raw_track(uint8_t cylinder, uint8_t head, uint8_t fill) {
        const uint64_t track_start = sector_offset(cylinder, head, 1);
        const int track = track_number(cylinder, head);
        raw_written_ = true;
        if (CachedTrack* cached = find_cached(track)) cached->track = NoTrack;
        if (track_start > extent_) {
            // A track kept while it ended the file would miss the filler now behind it.
            for (CachedTrack& cached : cache_)
                cached.track = NoTrack;
            // Skipped tracks are filled a track at a time, so memory stays one track whatever the
            // gap.
            const std::vector<uint8_t> skipped(geometry().track_bytes(), SkippedTrackFill);
            while (extent_ < track_start) {
                const size_t piece =
                    static_cast<size_t>(std::min<uint64_t>(skipped.size(), track_start - extent_));
                const ssize_t moved =
                    ::pwrite(raw_file_, skipped.data(), piece, static_cast<off_t>(extent_));
                if (moved != static_cast<ssize_t>(piece)) return host_refused(moved);
                extent_ += piece;
            }
        }
        // The new track waits for the next request as a run of all its sectors (commit), and
        // a copy is kept, where a verify or the writes that follow find it.
        std::fill(pending_.begin(), pending_.end(), fill);
        pending_track_ = track;
        pending_first_ = 1;
        pending_sectors_ = geometry().sectors;
        format_pending_ = true;
        const uint64_t track_end = sector_offset(cylinder, head, geometry().sectors) + SectorBytes;
        if (track_end > extent_) extent_ = track_end; // what the file holds once the run is in
        CachedTrack& slot = cache_slot(track);
        std::fill(slot.bytes.begin(), slot.bytes.end(), fill);
        slot.track = track;
        return Status::Ok;
    }

    // libdsk answers "no address mark" for a sector missing from a formatted ImageDisk track;
    // the BIOS calls that "sector not found".
    Status sector_status(dsk_err_t error, uint8_t cylinder, uint8_t head) {
        if (error == DSK_ERR_NOADDR && store_ == Store::ImageDisk &&
            track_formatted(cylinder, head))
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
    Store store_;
    DSK_GEOMETRY libdsk_geometry_;
    DSK_PDRIVER handle_ = nullptr;
    uint64_t extent_ = 0; // raw image: bytes in the file
    int raw_file_ = -1;   // raw image: the open file
    // Raw image: copies of the tracks used last, as the file holds them. Restore reads a file's
    // data from one track while going back to the next file's start on the one before.
    std::array<CachedTrack, CachedTracks> cache_{
        CachedTrack(geometry().track_bytes()), CachedTrack(geometry().track_bytes()),
        CachedTrack(geometry().track_bytes()), CachedTrack(geometry().track_bytes())};
    uint64_t use_count_ = 0;
    std::vector<uint8_t> pending_ = std::vector<uint8_t>(geometry().track_bytes());
    int pending_track_ = NoTrack; // raw image: written sectors not yet in the file
    uint8_t pending_first_ = 0;
    uint8_t pending_sectors_ = 0;
    bool format_pending_ =
        false; // raw image: the pending run is a format that waits for the next request
    bool raw_written_ = false; // raw image: written since the file was last forced to disk
    std::string failure_;      // set once the store is lost; every later request is not ready
    std::string host_failure_; // raw image: why the host last refused a write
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

bool file_exists(const std::string& path, uint64_t& size) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    size = static_cast<uint64_t>(info.st_size);
    return true;
}

} // namespace

ImageKind image_kind_of(const std::string& path) {
    const auto dot = path.rfind('.');
    if (dot == std::string::npos) return ImageKind::Raw;
    std::string extension = path.substr(dot + 1);
    for (char& c : extension)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return extension == "imd" ? ImageKind::ImageDisk : ImageKind::Raw;
}

namespace {

// The total-sectors field of an image's boot sector, or 0 when it cannot be read.
uint64_t boot_sector_total_sectors(const std::string& path) {
    constexpr std::streamoff TotalSectorsOffset = 0x13;
    std::ifstream image(path, std::ios::binary);
    unsigned char field[2] = {};
    if (!image.seekg(TotalSectorsOffset) ||
        !image.read(reinterpret_cast<char*>(field), sizeof field))
        return 0;
    return field[0] | (field[1] << 8);
}

} // namespace

Opened open_image(const std::string& path, DiskType type) {
    return open_image(path, type, image_kind_of(path));
}

Opened open_image(const std::string& path, DiskType type, ImageKind kind) {
    Opened opened;
    uint64_t size = 0;
    const bool exists = file_exists(path, size);
    if (kind == ImageKind::ImageDisk) {
        // libdsk lays 2.88 MB tracks down in a recording mode ImageDisk files cannot name.
        if (type == DiskType::Mb288) {
            opened.failure = "2.88 MB disks are kept only as raw images";
            return opened;
        }
        const bool blank = !exists || size == 0;
        if (!blank) {
            if (std::string damage = check_imd_layout(path); !damage.empty()) {
                opened.failure = "cannot read ImageDisk image '" + path + "': " + damage;
                return opened;
            }
        }
        auto medium =
            std::make_unique<LibdskMedium>(path, Store::ImageDisk, type, geometry_of(type));
        if (std::string failure = medium->start(blank); !failure.empty()) {
            opened.failure = blank ? "cannot create ImageDisk image '" + path + "': " + failure
                                   : "cannot read ImageDisk image '" + path + "': " + failure;
            return opened;
        }
        opened.medium = std::move(medium);
        return opened;
    }
    // A whole image of a known size is that size's disk, whatever the drive is; unless it is
    // shorter than the drive's kind and its boot sector says it is of that kind: an image cut
    // short, whose missing tracks read as unformatted.
    DiskType actual = exists ? disk_type_of_size(size).value_or(type) : type;
    const uint64_t whole = geometry_of(type).total_bytes();
    if (actual != type && size < whole && boot_sector_total_sectors(path) == whole / SectorBytes)
        actual = type;
    auto medium =
        std::make_unique<LibdskMedium>(path, Store::RawImage, actual, geometry_of(actual));
    if (std::string failure = medium->start(!exists); !failure.empty()) {
        opened.failure = "cannot open disk image '" + path + "': " + failure;
        return opened;
    }
    opened.medium = std::move(medium);
    return opened;
}

} // namespace media
