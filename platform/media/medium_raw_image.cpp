// Raw disk images: nothing but the sectors in order, read and written here directly. A write
// request reaches the file before the BIOS answers; a few tracks are kept in memory as the file
// holds them.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "platform/media/image_lock.h"
#include "platform/media/image_sync.h"
#include "platform/media/medium_image_files.h"

namespace media {
namespace {

using bios::Status;

constexpr uint8_t SkippedTrackFill = 0xE5;

class RawImageMedium final : public Medium {
  public:
    RawImageMedium(std::string path, Geometry geometry, uint64_t extent, bool read_only)
        : Medium(geometry), path_(std::move(path)), extent_(extent) {
        if (read_only) set_protection(Protection::WriteProtected);
    }

    ~RawImageMedium() override {
        write_pending();
        if (raw_file_ >= 0) ::close(raw_file_);
    }

    // Opens or creates the file; the reason on failure.
    std::string start() {
        raw_file_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        const int refused = errno;
        if (raw_file_ < 0 && (errno == EACCES || errno == EROFS)) {
            raw_file_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
            if (raw_file_ >= 0) set_protection(Protection::WriteProtected);
        }
        // A missing image in a folder that cannot be written is refused for the folder's reason.
        if (raw_file_ < 0) return std::strerror(errno == ENOENT ? refused : errno);
        detail::LockTaken taken = detail::lock_image(raw_file_);
        lock_ = std::move(taken.lock);
        return taken.failure;
    }

    std::string host_failure() const override { return host_failure_; }

    std::string describe() const override { return "disk image '" + path_ + "'"; }

    Outcome flush() override {
        if (!failure_.empty()) return {failure_};
        if (write_pending() != Status::Ok) {
            failure_ = errno != 0 ? std::strerror(errno) : "short write";
            return {failure_};
        }
        return sync_raw_file();
    }

  protected:
    Status read_sector(uint8_t cylinder, uint8_t head, uint8_t sector, uint8_t* data) override {
        if (!sector_in_file(cylinder, head, sector)) return Status::AddressMarkNotFound;
        if (const Status written = write_pending(); written != Status::Ok) return written;
        if (const CachedTrack* cached = cached_track(cylinder, head)) {
            std::memcpy(data, &cached->bytes[(sector - 1u) * SectorBytes], SectorBytes);
            return Status::Ok;
        }
        return raw_transfer(
            ::pread(raw_file_, data, SectorBytes, file_offset(cylinder, head, sector)));
    }

    Status write_sector(uint8_t cylinder, uint8_t head, uint8_t sector,
                        const uint8_t* data) override {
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

    Status format_track(uint8_t cylinder, uint8_t head, std::span<const SectorId> /*ids*/,
                        uint8_t fill, uint8_t /*gap*/) override {
        if (const Status written = write_pending(); written != Status::Ok) return written;
        return format_raw_track(cylinder, head, fill);
    }

    Status commit() override {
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
        // Left uninitialised: a slot is filled before it holds a track, and a run that never
        // reads a track never touches its pages.
        explicit CachedTrack(size_t track_bytes)
            : bytes(std::make_unique_for_overwrite<uint8_t[]>(track_bytes)) {}
        int track = NoTrack;
        uint64_t last_use = 0;
        std::unique_ptr<uint8_t[]> bytes;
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
        const uint8_t* from = &pending_[(pending_first_ - 1u) * SectorBytes];
        ssize_t moved = ::pwrite(raw_file_, from, bytes, at);
        // A write taken in part is followed by one for the rest, which tells the host's reason
        // (a full file system, a file size limit) or takes it after all.
        if (moved > 0 && moved < static_cast<ssize_t>(bytes)) {
            const ssize_t rest = ::pwrite(raw_file_, from + moved, bytes - size_t(moved),
                                          at + static_cast<off_t>(moved));
            moved = rest < 0 ? rest : moved + rest;
        }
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
        if (::pread(raw_file_, slot.bytes.get(), bytes, static_cast<off_t>(start)) !=
            static_cast<ssize_t>(bytes))
            return nullptr;
        slot.track = track;
        return &slot;
    }

    // A write the file took only in part, or not at all: the host's reason is kept. A short
    // write the host gave no reason for is a full file system.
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
        if (detail::sync_behind(raw_file_, describe())) {
            raw_written_ = false;
            return {};
        }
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
            // Skipped tracks are filled from one track's filler given again for each, so memory
            // stays one track whatever the gap, and the host takes the gap in one piece.
            const std::vector<uint8_t> skipped(geometry().track_bytes(), SkippedTrackFill);
            std::vector<iovec> pieces;
            while (extent_ < track_start) {
                pieces.clear();
                size_t bytes = 0;
                for (uint64_t at = extent_; at < track_start && pieces.size() < IOV_MAX;) {
                    const size_t piece =
                        static_cast<size_t>(std::min<uint64_t>(skipped.size(), track_start - at));
                    pieces.push_back({const_cast<uint8_t*>(skipped.data()), piece});
                    bytes += piece;
                    at += piece;
                }
                ssize_t moved = ::pwritev(raw_file_, pieces.data(), static_cast<int>(pieces.size()),
                                          static_cast<off_t>(extent_));
                // Taken in part: one more write of filler tells the host's reason.
                if (moved >= 0 && moved < static_cast<ssize_t>(bytes) &&
                    ::pwrite(raw_file_, skipped.data(), 1, static_cast<off_t>(extent_) + moved) < 0)
                    moved = -1;
                if (moved != static_cast<ssize_t>(bytes)) return host_refused(moved);
                extent_ += bytes;
            }
        }
        // The new track waits for the next request as a run of all its sectors (commit), and
        // a copy is kept, where a verify or the writes that follow find it.
        std::fill_n(pending_.get(), geometry().track_bytes(), fill);
        pending_track_ = track;
        pending_first_ = 1;
        pending_sectors_ = geometry().sectors;
        format_pending_ = true;
        const uint64_t track_end = sector_offset(cylinder, head, geometry().sectors) + SectorBytes;
        if (track_end > extent_) extent_ = track_end; // what the file holds once the run is in
        CachedTrack& slot = cache_slot(track);
        std::fill_n(slot.bytes.get(), geometry().track_bytes(), fill);
        slot.track = track;
        return Status::Ok;
    }

    std::string path_;
    uint64_t extent_ = 0; // bytes in the file
    int raw_file_ = -1;
    std::shared_ptr<const detail::ImageLock> lock_;
    // Copies of the tracks used last, as the file holds them. Restore reads a file's data from
    // one track while going back to the next file's start on the one before.
    std::array<CachedTrack, CachedTracks> cache_{
        CachedTrack(geometry().track_bytes()), CachedTrack(geometry().track_bytes()),
        CachedTrack(geometry().track_bytes()), CachedTrack(geometry().track_bytes())};
    uint64_t use_count_ = 0;
    // Sectors are copied in before they are written out.
    std::unique_ptr<uint8_t[]> pending_ =
        std::make_unique_for_overwrite<uint8_t[]>(geometry().track_bytes());
    int pending_track_ = NoTrack; // written sectors not yet in the file
    uint8_t pending_first_ = 0;
    uint8_t pending_sectors_ = 0;
    bool format_pending_ = false; // the pending run is a format that waits for the next request
    bool raw_written_ = false;    // written since the file was last forced to disk
    std::string failure_;         // set once the file is lost; every later flush says so
    std::string host_failure_;    // why the host last refused a write
};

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

namespace image_files {

Opened open_raw_image(const std::string& path, DiskType type, bool exists, uint64_t size,
                      bool read_only) {
    Opened opened;
    // A whole image of a known size is that size's disk, whatever the drive is; unless it is
    // shorter than the drive's kind and its boot sector says it is of that kind: an image cut
    // short, whose missing tracks read as unformatted.
    DiskType actual = exists ? disk_type_of_size(size).value_or(type) : type;
    const uint64_t whole = geometry_of(type).total_bytes();
    if (actual != type && size < whole && boot_sector_total_sectors(path) == whole / SectorBytes)
        actual = type;
    auto medium = std::make_unique<RawImageMedium>(path, geometry_of(actual), size, read_only);
    if (std::string failure = medium->start(); !failure.empty()) {
        opened.failure = "cannot open disk image '" + path + "': " + failure;
        return opened;
    }
    opened.medium = std::move(medium);
    return opened;
}

} // namespace image_files
} // namespace media
