// A disk held in memory, for tests and for the engine's own trials: every track is either
// unformatted or carries the sectors its last format laid down.
#include <cstring>
#include <optional>
#include <vector>

#include "platform/media/medium.h"

namespace media {
namespace {

using bios::Status;

// Keeps a disk as one optional Track per cylinder and head, an empty slot being a track never
// formatted. A format replaces the whole slot with new ids and filler. Reads and writes pick the
// slot by position, then search its ids for where the sector's bytes lie. A disk made formatted is
// laid down by the same format_track that later requests use.
struct Track {
    std::vector<SectorId> ids;
    std::vector<uint8_t> data; // ids.size() x SectorBytes

    // Index of the sector whose address field matches, if the track has one.
    std::optional<size_t> find(uint8_t cylinder, uint8_t head, uint8_t sector) const {
        // Ids keep the order the format gave them, so the search allows interleaving; of two equal
        // ids the first wins.
        for (size_t i = 0; i < ids.size(); ++i)
            if (ids[i].cylinder == cylinder && ids[i].head == head && ids[i].sector == sector)
                return i;
        return std::nullopt;
    }
};

class MemoryMedium final : public Medium {
  public:
    MemoryMedium(DiskType type, Formatting formatting, uint8_t fill) : Medium(geometry_of(type)) {
        const Geometry shape = geometry();
        // Empty slots already make the blank disk, and they must exist before format_track assigns
        // to one.
        tracks_.resize(size_t{shape.cylinders} * shape.heads);
        if (formatting == Formatting::Blank) return;
        for (uint16_t cylinder = 0; cylinder < shape.cylinders; ++cylinder)
            for (uint8_t head = 0; head < shape.heads; ++head) {
                std::vector<SectorId> ids;
                for (uint8_t sector = 1; sector <= shape.sectors; ++sector)
                    ids.push_back(
                        {static_cast<uint8_t>(cylinder), head, sector, SectorSizeCode512});
                format_track(static_cast<uint8_t>(cylinder), head, ids, fill, 0);
            }
    }

    std::string describe() const override { return "disk in memory"; }
    Outcome flush() override { return {}; }

  protected:
    Status read_sector(uint8_t cylinder, uint8_t head, uint8_t sector, uint8_t* data) override {
        const auto& track = tracks_[index(cylinder, head)];
        if (!track) return Status::AddressMarkNotFound;
        const auto found = track->find(cylinder, head, sector);
        if (!found) return Status::SectorNotFound;
        // The offset follows the position in ids, not the sector number: with ids 1, 3, 2, sector
        // 3 starts at 1 * SectorBytes.
        std::memcpy(data, track->data.data() + *found * SectorBytes, SectorBytes);
        return Status::Ok;
    }

    Status write_sector(uint8_t cylinder, uint8_t head, uint8_t sector,
                        const uint8_t* data) override {
        auto& track = tracks_[index(cylinder, head)];
        if (!track) return Status::AddressMarkNotFound;
        const auto found = track->find(cylinder, head, sector);
        if (!found) return Status::SectorNotFound;
        std::memcpy(track->data.data() + *found * SectorBytes, data, SectorBytes);
        return Status::Ok;
    }

    Status format_track(uint8_t cylinder, uint8_t head, std::span<const SectorId> ids, uint8_t fill,
                        uint8_t) override {
        Track track;
        track.ids.assign(ids.begin(), ids.end());
        // Each sector gets SectorBytes, whatever size code its id carries.
        track.data.assign(ids.size() * SectorBytes, fill);
        // Even with no ids the slot now counts as formatted, so reads give SectorNotFound instead
        // of AddressMarkNotFound.
        tracks_[index(cylinder, head)] = std::move(track);
        return Status::Ok;
    }

  private:
    size_t index(uint8_t cylinder, uint8_t head) const {
        // With two heads, cylinder 3 head 1 is slot 7; the range is not checked here.
        return size_t{cylinder} * geometry().heads + head;
    }
    std::vector<std::optional<Track>> tracks_;
};

} // namespace

std::unique_ptr<Medium> make_memory_medium(DiskType type, Formatting formatting, uint8_t fill) {
    return std::make_unique<MemoryMedium>(type, formatting, fill);
}

} // namespace media
