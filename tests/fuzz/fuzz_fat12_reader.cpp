// The floppy file system reader on arbitrary disk contents: it may refuse, never crash or hang.
// The input is laid over a small valid disk (a 360 KB layout with a label, a file of two
// clusters and a subdirectory holding a file), so that even short inputs reach the FAT and
// directory walks instead of stopping at the parameter block.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/bytes.h"
#include "platform/fat12/fat12_reader.h"

namespace {

// Directory levels walked below the root. A damaged directory entry can lead back to its own
// cluster or a parent's, so without this bound the recursion in walk might never end.
constexpr int MostDepth = 4;
constexpr uint32_t MostBytesRead = 1u << 20;
// Less than the 720 sectors the parameter block declares. It covers everything up to the last used
// cluster, and the reader refuses sectors beyond the end.
constexpr size_t TemplateSectors = 24;
constexpr size_t Sector = fat12::SectorBytes;
constexpr size_t FatStart = 1 * Sector;
// One boot sector and two FATs of two sectors put the root at sector 5. Its 112 entries of 32
// bytes fill 7 sectors, so the data starts at sector 12.
constexpr size_t RootStart = 5 * Sector;
constexpr size_t DataStart = 12 * Sector;
constexpr size_t ClusterBytes = 2 * Sector;

// Stores a 12-bit entry, two of which share three bytes, without disturbing its neighbour. For
// cluster 3 the pair starts at byte 3 * 3 / 2 = 4: an odd cluster takes the upper 12 bits and
// keeps the low four, which belong to cluster 2. The value must fit in 12 bits, or an even cluster
// would spill into the next entry. Only the first FAT is written.
void set_fat(std::vector<uint8_t>& disk, uint16_t cluster, uint16_t value) {
    uint8_t* at = disk.data() + FatStart + cluster * 3 / 2;
    const uint16_t pair = load_le16(at);
    store_le16(at, (cluster & 1) ? static_cast<uint16_t>((pair & 0x000F) | (value << 4))
                                 : static_cast<uint16_t>((pair & 0xF000) | value));
}

// The name must be padded with spaces to its full length, because memcpy does not stop at a
// terminator.
void entry(uint8_t* at, const char* name, uint8_t attributes, uint16_t cluster, uint32_t size) {
    std::memcpy(at, name, fat12::NameBytes);
    at[11] = attributes;
    store_le16(at + 26, cluster);
    store_le32(at + 28, size);
}

std::vector<uint8_t> template_disk() {
    std::vector<uint8_t> disk(TemplateSectors * Sector, 0);
    uint8_t* boot = disk.data();
    store_le16(boot + 0x0B, Sector);
    boot[0x0D] = 2; // sectors per cluster
    store_le16(boot + 0x0E, 1);
    boot[0x10] = 2; // FATs
    store_le16(boot + 0x11, 112);
    store_le16(boot + 0x13, 720);
    boot[0x15] = 0xFD;
    store_le16(boot + 0x16, 2);
    store_le16(boot + 0x18, 9);
    store_le16(boot + 0x1A, 2);
    // The low byte of entry 0 repeats the media byte 0xFD from the boot sector.
    set_fat(disk, 0, 0xFFD);
    set_fat(disk, 1, 0xFFF);
    set_fat(disk, 2, 0xFFF); // SUB
    set_fat(disk, 3, 4);     // A.TXT
    set_fat(disk, 4, 0xFFF);
    set_fat(disk, 5, 0xFFF); // SUB\B.TXT
    entry(disk.data() + RootStart, "FUZZDISK   ", dos::attr::VolumeLabel, 0, 0);
    entry(disk.data() + RootStart + 32, "SUB        ", dos::attr::Directory, 2, 0);
    // 1500 bytes need two clusters of 1024, which is why the chain runs 3, 4, end.
    entry(disk.data() + RootStart + 64, "A       TXT", dos::attr::Archive, 3, 1500);
    uint8_t* sub = disk.data() + DataStart;
    entry(sub, ".          ", dos::attr::Directory, 2, 0);
    entry(sub + 32, "..         ", dos::attr::Directory, 0, 0);
    entry(sub + 64, "B       TXT", dos::attr::Archive, 5, 100);
    static_assert(DataStart + 4 * ClusterBytes <= TemplateSectors * Sector);
    return disk;
}

// Lists a directory, with cluster 0 standing for the root, then descends into subdirectories and
// reads files. An error only ends that directory or skips that file, as refusing damaged data is a
// valid outcome.
void walk(const fat12::Volume& volume, uint16_t first_cluster, int depth) {
    std::vector<fat12::DirectoryEntry> entries;
    if (volume.list_directory(first_cluster, entries) != dos::Error::None) return;
    for (const fat12::DirectoryEntry& found : entries) {
        if (found.attributes & dos::attr::Directory) {
            // Following "." or ".." would walk the same directories again.
            if (depth < MostDepth && found.name[0] != '.')
                walk(volume, found.first_cluster, depth + 1);
            continue;
        }
        std::vector<uint16_t> clusters;
        if (volume.file_clusters(found, clusters) != dos::Error::None) continue;
        // The size comes from the directory entry and can claim almost 4 GB, so the buffer is
        // capped at 1 MB.
        std::vector<uint8_t> data(std::min(found.size, MostBytesRead));
        uint32_t got = 0;
        volume.read(clusters, found.size, 0, data.data(), static_cast<uint32_t>(data.size()), got);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<uint8_t> base = template_disk();
    std::vector<uint8_t> disk = base;
    if (size > disk.size()) disk.resize(size);
    // The input replaces bytes from the boot sector onwards. Its first 11 bytes leave the
    // parameter block, which starts at 0x0B, as the template has it.
    std::copy(data, data + size, disk.begin());
    const fat12::SectorReader reader = [&disk](uint32_t lsn, const fat12::Geometry&,
                                               uint8_t* buffer) {
        const size_t at = size_t{lsn} * Sector;
        // A partial last sector is refused too: with 12,300 bytes, sector 24 would end at 12,800.
        if (at + Sector > disk.size()) return dos::Error::SectorNotFound;
        std::copy_n(disk.begin() + static_cast<long>(at), Sector, buffer);
        return dos::Error::None;
    };
    std::shared_ptr<fat12::Volume> volume;
    if (fat12::Volume::mount(reader, volume) != dos::Error::None) return 0;
    walk(*volume, 0, 0);
    return 0;
}
