/*
 * Reads the FAT structures of each volume directly and turns the record indexes into extents.
 * read_volume_layout goes from the boot sector to the root directory, from there to the directory
 * file with the index, and then to the data file. file_extents joins the volumes' results, so they
 * must be in order: where a file ends is known only from the next record, which may be on a later
 * volume.
 */
#include "tests/scenarios/set_layout.h"

#include "platform/bytes.h"

namespace qvtest {
namespace {

constexpr uint32_t Sector = 512;
constexpr size_t BootReservedSectors = 0x0E, BootSectorsPerCluster = 0x0D, BootFatCount = 0x10;
constexpr size_t BootRootEntries = 0x11, BootFatSectors = 0x16, BootSignature = 0x1FE;
constexpr uint16_t Signature = 0xAA55;
constexpr size_t EntryBytes = 32, EntryExtension = 8, EntryCluster = 26, EntrySize = 28;
constexpr size_t DataFileEntry = 1, DirectoryFileEntry = 2;
constexpr size_t DirectoryFileBytes = 4096, IndexStart = 16, IndexEntryBytes = 3;
constexpr size_t RecordName = 18;
// Values as the three index bytes read low byte first: FF FF FE gives FEFFFFh.
constexpr uint32_t Continues = 0xFEFFFF, EndsHere = 0xFFFFFF;
constexpr uint32_t FirstCluster = 2;

bool read_sectors(media::Medium& disk, uint32_t lsn, size_t count, std::vector<uint8_t>& out) {
    out.assign(count * Sector, 0);
    for (size_t i = 0; i < count; ++i) {
        const SectorAddress at = address_of(lsn + static_cast<uint32_t>(i), disk.geometry());
        if (!disk.read(at.cylinder, at.head, at.sector, 1, out.data() + i * Sector).ok())
            return false;
    }
    return true;
}

} // namespace

// With 18 sectors and 2 heads, sector 19 is cylinder 19 / 36 = 0, head (19 / 18) % 2 = 1 and
// sector 19 % 18 + 1 = 2. Sectors count from 1, the others from 0.
SectorAddress address_of(uint32_t lsn, const media::Geometry& geometry) {
    const uint32_t per_cylinder = uint32_t{geometry.sectors} * geometry.heads;
    return {static_cast<uint8_t>(lsn / per_cylinder),
            static_cast<uint8_t>((lsn / geometry.sectors) % geometry.heads),
            static_cast<uint8_t>(lsn % geometry.sectors + 1)};
}

std::optional<VolumeLayout> read_volume_layout(media::Medium& disk) {
    std::vector<uint8_t> boot;
    if (!read_sectors(disk, 0, 1, boot) || load_le16(&boot[BootSignature]) != Signature)
        return std::nullopt;
    const uint32_t spc = boot[BootSectorsPerCluster];
    // The root directory follows the reserved sectors and the FATs. On a 1.44 MB disk that is 1 +
    // 2 * 9 = 19, and its 224 entries take 14 sectors, so cluster 2 begins at sector 33.
    const uint32_t root_lsn = load_le16(&boot[BootReservedSectors]) +
                              uint32_t{boot[BootFatCount]} * load_le16(&boot[BootFatSectors]);
    const uint32_t root_sectors = load_le16(&boot[BootRootEntries]) * EntryBytes / Sector;
    std::vector<uint8_t> root;
    // One sector holds 16 entries, enough for the second and third, which are the only ones used.
    if (spc == 0 || !read_sectors(disk, root_lsn, 1, root)) return std::nullopt;
    VolumeLayout v;
    v.first_data_lsn = root_lsn + root_sectors;
    const uint8_t* data_entry = &root[DataFileEntry * EntryBytes];
    const uint8_t* dir_entry = &root[DirectoryFileEntry * EntryBytes];
    // The extension is taken as three decimal digits, so "012" becomes 12.
    for (size_t i = 0; i < 3; ++i)
        v.number = static_cast<uint16_t>(v.number * 10 + (data_entry[EntryExtension + i] - '0'));
    const uint32_t size = load_le32(&data_entry[EntrySize]);
    const uint32_t dir_lsn =
        v.first_data_lsn + (load_le16(&dir_entry[EntryCluster]) - FirstCluster) * spc;
    std::vector<uint8_t> directory;
    if (!read_sectors(disk, dir_lsn, DirectoryFileBytes / Sector, directory)) return std::nullopt;
    // The size is rounded up to whole sectors and the excess cut off afterwards. The FAT is not
    // followed, so the file must lie in one piece from cluster 2.
    if (!read_sectors(disk, v.first_data_lsn, (size + Sector - 1) / Sector, v.data))
        return std::nullopt;
    v.data.resize(size);
    for (size_t at = IndexStart; at + IndexEntryBytes <= DirectoryFileBytes;
         at += IndexEntryBytes) {
        const uint32_t entry =
            directory[at] | uint32_t{directory[at + 1]} << 8 | uint32_t{directory[at + 2]} << 16;
        if (entry == Continues || entry == EndsHere) {
            v.marker = entry;
            return v;
        }
        v.entries.push_back(entry);
    }
    return std::nullopt; // no end to the index
}

// Both ranges leave out their end: a file ending at 200 does not touch [200, 300). On a volume
// between the first and the last, the file covers all offsets.
bool FileExtent::touches(uint16_t volume, uint32_t begin, uint32_t end) const {
    if (volume < first_volume || volume > last_volume) return false;
    const uint32_t from = volume == first_volume ? first_offset : 0;
    const uint32_t to = volume == last_volume ? end_offset : UINT32_MAX;
    return begin < to && from < end;
}

std::vector<FileExtent> file_extents(const std::vector<VolumeLayout>& volumes) {
    std::vector<FileExtent> extents;
    for (const VolumeLayout& v : volumes) {
        // The last file of the volume before runs on to this volume's first record. If that record
        // is at offset 0, the file has no byte here, and touches finds none.
        if (!extents.empty() && !v.entries.empty()) {
            extents.back().last_volume = v.number;
            extents.back().end_offset = v.entries.front();
        }
        for (size_t i = 0; i < v.entries.size(); ++i) {
            FileExtent e;
            for (size_t at = v.entries[i] + RecordName; at < v.data.size() && v.data[at] != 0; ++at)
                e.name += static_cast<char>(v.data[at]);
            // When the length word would lie past the end of the data, record_bytes stays 0.
            if (v.entries[i] + 2 <= v.data.size())
                e.record_bytes = load_le16(&v.data[v.entries[i]]);
            e.first_volume = e.last_volume = v.number;
            e.first_offset = v.entries[i];
            // For the last record of a volume this end is provisional; the next volume, if there
            // is one, moves it.
            e.end_offset =
                i + 1 < v.entries.size() ? v.entries[i + 1] : static_cast<uint32_t>(v.data.size());
            extents.push_back(e);
        }
        // A volume without records belongs wholly to the file already running, which can go on
        // over several such volumes.
        if (v.entries.empty() && !extents.empty()) {
            extents.back().last_volume = v.number;
            extents.back().end_offset = static_cast<uint32_t>(v.data.size());
        }
    }
    return extents;
}

} // namespace qvtest
