#pragma once
// A small read-only FAT12 reader on the sectors of a floppy disk: enough of DOS's file system
// to list directories and read files on A: and B:. Every fault of the disk (unreadable
// sector, impossible parameter block, out-of-range or looping cluster chain, looping
// directory) comes back as a DOS error; nothing on the disk can make it crash or loop.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/fat12/fat12_layout.h"

namespace fat12 {

constexpr size_t NameBytes = entry::FullNameLength;

// Cylinder-head-sector layout of the disk, taken from its parameter block.
struct Geometry {
    uint16_t sectors_per_track = 1;
    uint16_t heads = 1;
};

// Reads one 512-byte logical sector. The geometry is what the boot sector declares (the
// default one while the boot sector itself is read), for readers that address by CHS.
using SectorReader =
    std::function<dos::Error(uint32_t lsn, const Geometry& geometry, uint8_t* buffer)>;

using Name = std::array<uint8_t, NameBytes>;

struct DirectoryEntry {
    Name name{};
    uint8_t attributes = 0;
    uint16_t time = 0;
    uint16_t date = 0;
    uint16_t first_cluster = 0;
    uint32_t size = 0;
};

// The 11-byte directory form of one path component ("a.txt" -> "A       TXT"); nothing when
// the component cannot be an 8.3 name. Blanks inside a name are kept, as the disk allows.
std::optional<Name> to_directory_name(const std::string& component);
// "NAME.EXT" (no dot without extension) of a directory name.
std::string to_display_name(const Name& name);

class Volume {
  public:
    // Reads the boot sector and the first FAT; an error when they do not describe a FAT12
    // volume this reader can walk.
    static dos::Error mount(SectorReader reader, std::shared_ptr<Volume>& volume);

    // Entries of a directory (first cluster 0: the root), without deleted entries, long-name
    // fragments and the volume label.
    dos::Error list_directory(uint16_t first_cluster, std::vector<DirectoryEntry>& entries) const;
    // The entry that a path of components names, starting from the root. An empty path is
    // the root itself (a directory entry with first cluster 0).
    dos::Error find(const std::vector<std::string>& components, DirectoryEntry& entry) const;
    // The clusters holding a file of the given size, checked against the FAT.
    dos::Error file_clusters(const DirectoryEntry& entry, std::vector<uint16_t>& clusters) const;
    // Reads count bytes of a file at offset (clusters from file_clusters); fewer at its end.
    dos::Error read(const std::vector<uint16_t>& clusters, uint32_t file_size, uint32_t offset,
                    uint8_t* buffer, uint32_t count, uint32_t& bytes_read) const;

    const std::optional<DirectoryEntry>& volume_label() const { return volume_label_; }
    uint32_t cluster_bytes() const { return sectors_per_cluster_ * SectorBytes; }

  private:
    Volume() = default;
    uint16_t fat_entry(uint16_t cluster) const;
    dos::Error chain(uint16_t first_cluster, uint32_t wanted,
                     std::vector<uint16_t>& clusters) const;
    dos::Error read_sector(uint32_t lsn, uint8_t* buffer) const;
    dos::Error read_root(std::vector<uint8_t>& bytes) const;
    dos::Error read_clusters(const std::vector<uint16_t>& clusters,
                             std::vector<uint8_t>& bytes) const;

    SectorReader reader_;
    Geometry geometry_;
    uint32_t sectors_per_cluster_ = 1;
    uint32_t root_first_sector_ = 0;
    uint32_t root_sectors_ = 0;
    uint32_t data_first_sector_ = 0;
    uint32_t highest_cluster_ = 0; // clusters 2..highest exist
    std::vector<uint8_t> fat_;
    std::optional<DirectoryEntry> volume_label_;
};

} // namespace fat12
