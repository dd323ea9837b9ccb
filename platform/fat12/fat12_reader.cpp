/*
 * Mounts a FAT12 volume through a caller-supplied sector reader, then resolves paths and reads
 * file bytes from it. mount comes first: it checks the parameter block, works out where the root
 * and data areas begin and caches the FAT, and the other Volume methods here rely on those values.
 * To read a file, find turns a path into a directory entry, file_clusters turns that entry into a
 * checked cluster list, and read copies bytes using the list. The FAT and volume label stay in
 * memory, while directories and file data are fetched from the disk on each call.
 */
#include "platform/fat12/fat12_reader.h"

#include <algorithm>
#include <cstring>

#include "platform/bytes.h"

namespace fat12 {

namespace {

constexpr size_t ParameterBlock = boot::ParameterBlock;
constexpr uint32_t EntryBytes = entry::Bytes;

// Cluster numbers start at 2, so 4084 clusters end at 4085 (FF5h), below the bad-cluster and
// end-of-chain marks.
constexpr uint32_t MostFat12Clusters = 4084;
constexpr uint8_t MostFats = 2;
constexpr uint8_t MostSectorsPerCluster = 128;
constexpr uint16_t MostSectorsPerTrack = 63;
constexpr uint16_t MostHeads = 255;
// No floppy disk holds more; a larger count is a damaged parameter block.
constexpr uint32_t MostFloppySectors = 16384;

// The dot is absent because to_directory_name treats it as the separator.
constexpr const char* InvalidNameChars = "\"*+,/:;<=>?[\\]|";

// Clearing the lowest set bit leaves nothing for a power of two: 8 & 7 is 0, but 6 & 5 is 4. Zero
// needs its own test, since it would pass the second one.
bool is_power_of_two(uint32_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

uint8_t upper(uint8_t c) {
    return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 'a' + 'A') : c;
}

// Needs 32 readable bytes and judges none of them; first_cluster and size stay unchecked until
// chain and file_clusters use them.
DirectoryEntry parse_entry(const uint8_t* bytes) {
    DirectoryEntry parsed;
    std::copy(bytes, bytes + NameBytes, parsed.name.begin());
    // After this a leading E5h is a real character, so callers must test for a deleted entry on
    // the raw byte, before parsing.
    if (parsed.name[0] == entry::EscapedE5) parsed.name[0] = entry::Deleted;
    parsed.attributes = bytes[entry::Attribute];
    parsed.time = load_le16(bytes + entry::Time);
    parsed.date = load_le16(bytes + entry::Date);
    parsed.first_cluster = load_le16(bytes + entry::FirstCluster);
    parsed.size = load_le32(bytes + entry::Size);
    return parsed;
}

// Both sides are folded because the disk's name is compared as stored and may hold lower case.
bool same_name(const Name& a, const Name& b) {
    for (size_t i = 0; i < NameBytes; ++i) {
        if (upper(a[i]) != upper(b[i])) return false;
    }
    return true;
}

} // namespace

std::optional<Name> to_directory_name(const std::string& component) {
    Name name;
    name.fill(' ');
    // Subdirectories store these two as literal names; the split below would see an empty base and
    // refuse them.
    if (component == "." || component == "..") {
        std::copy(component.begin(), component.end(), name.begin());
        return name;
    }
    const size_t dot = component.find('.');
    const std::string base = component.substr(0, dot);
    const std::string extension = dot == std::string::npos ? "" : component.substr(dot + 1);
    // "readme." passes with an empty extension and equals "readme", while ".txt" fails for its
    // empty base.
    if (base.empty() || base.size() > 8 || extension.size() > 3) return std::nullopt;
    if (extension.find('.') != std::string::npos) return std::nullopt;
    for (const char c : component) {
        const auto byte = static_cast<uint8_t>(c);
        if (c == '.') continue;
        // The unsigned byte lets characters from 80h up pass. The control test must come first:
        // strchr would also match a zero byte, at the string's terminator.
        if (byte < 0x20 || std::strchr(InvalidNameChars, c) != nullptr) return std::nullopt;
    }
    for (size_t i = 0; i < base.size(); ++i)
        name[i] = upper(static_cast<uint8_t>(base[i]));
    for (size_t i = 0; i < extension.size(); ++i)
        name[8 + i] = upper(static_cast<uint8_t>(extension[i]));
    return name;
}

// Strips only the padding at the end of each part, so "A       TXT" becomes "A.TXT" and inner
// blanks survive.
std::string to_display_name(const Name& name) {
    std::string base(name.begin(), name.begin() + 8);
    std::string extension(name.begin() + 8, name.end());
    while (!base.empty() && base.back() == ' ')
        base.pop_back();
    while (!extension.empty() && extension.back() == ' ')
        extension.pop_back();
    return extension.empty() ? base : base + "." + extension;
}

dos::Error Volume::read_sector(uint32_t lsn, uint8_t* buffer) const {
    return reader_(lsn, geometry_, buffer);
}

// The volume is built privately and handed over in the last step, so after an error the caller's
// pointer still holds what it held before.
dos::Error Volume::mount(SectorReader reader, std::shared_ptr<Volume>& volume) {
    // The constructor is private, which rules out std::make_shared.
    std::shared_ptr<Volume> mounted(new Volume());
    mounted->reader_ = std::move(reader);
    uint8_t boot[SectorBytes];
    if (const dos::Error error = mounted->read_sector(0, boot); error != dos::Error::None) {
        return error;
    }
    const uint16_t bytes_per_sector = load_le16(boot + ParameterBlock + bpb::BytesPerSector);
    const uint8_t sectors_per_cluster = boot[ParameterBlock + bpb::SectorsPerCluster];
    const uint16_t reserved = load_le16(boot + ParameterBlock + bpb::ReservedSectors);
    const uint8_t fats = boot[ParameterBlock + bpb::FatCount];
    const uint16_t root_entries = load_le16(boot + ParameterBlock + bpb::RootEntries);
    const uint16_t total16 = load_le16(boot + ParameterBlock + bpb::TotalSectors);
    const uint16_t sectors_per_fat = load_le16(boot + ParameterBlock + bpb::SectorsPerFat);
    const uint16_t sectors_per_track = load_le16(boot + ParameterBlock + bpb::SectorsPerTrack);
    const uint16_t heads = load_le16(boot + ParameterBlock + bpb::Heads);
    // A zero 16-bit count means that the 32-bit field holds the total.
    const uint32_t total =
        total16 != 0 ? total16 : load_le32(boot + ParameterBlock + bpb::TotalSectors32);

    // These checks precede the arithmetic because sectors_per_cluster is a divisor below and in
    // later reads.
    if (bytes_per_sector != SectorBytes || !is_power_of_two(sectors_per_cluster) ||
        sectors_per_cluster > MostSectorsPerCluster || reserved == 0 || fats == 0 ||
        fats > MostFats || root_entries == 0 || sectors_per_fat == 0 || sectors_per_track == 0 ||
        sectors_per_track > MostSectorsPerTrack || heads == 0 || heads > MostHeads || total == 0 ||
        total > MostFloppySectors) {
        return dos::Error::UnknownMedia;
    }
    // Must be set before the FAT is read, as a reader addressing by CHS needs it from sector 1 on.
    mounted->geometry_ = {sectors_per_track, heads};
    mounted->sectors_per_cluster_ = sectors_per_cluster;
    // With 1 reserved sector, 2 FATs of 9 sectors and 224 root entries, the root starts at sector
    // 19, takes 14 sectors, and data starts at 33. A total of 2880 then gives 2847 one-sector
    // clusters, numbered 2 to 2848.
    mounted->root_first_sector_ = reserved + uint32_t{fats} * sectors_per_fat;
    mounted->root_sectors_ = (uint32_t{root_entries} * EntryBytes + SectorBytes - 1) / SectorBytes;
    mounted->data_first_sector_ = mounted->root_first_sector_ + mounted->root_sectors_;
    // Also keeps the unsigned subtraction below from wrapping.
    if (mounted->data_first_sector_ >= total) return dos::Error::UnknownMedia;
    const uint32_t clusters = (total - mounted->data_first_sector_) / sectors_per_cluster;
    if (clusters == 0 || clusters > MostFat12Clusters) return dos::Error::UnknownMedia;
    // Only the part of the FAT that maps existing clusters is read.
    const uint32_t fat_bytes_needed =
        static_cast<uint32_t>(fat_bytes_for(clusters + FirstDataCluster));
    const uint32_t fat_sectors = (fat_bytes_needed + SectorBytes - 1) / SectorBytes;
    // Guarantees that both bytes of the highest cluster's entry lie in the cache: for cluster 2848
    // they are bytes 4272 and 4273 of the 4274 needed.
    if (fat_sectors > sectors_per_fat) return dos::Error::UnknownMedia;
    mounted->highest_cluster_ = clusters + FirstDataCluster - 1;
    mounted->fat_.assign(fat_sectors * SectorBytes, 0);
    for (uint32_t i = 0; i < fat_sectors; ++i) {
        const dos::Error error =
            mounted->read_sector(reserved + i, mounted->fat_.data() + i * SectorBytes);
        if (error != dos::Error::None) return error;
    }
    std::vector<uint8_t> root;
    if (const dos::Error error = mounted->read_root(root); error != dos::Error::None) return error;
    for (size_t at = 0; at + entry::Bytes <= root.size(); at += entry::Bytes) {
        if (root[at] == entry::EndOfDirectory) break;
        if (root[at] == entry::Deleted) continue;
        const DirectoryEntry parsed = parse_entry(root.data() + at);
        // A long-name fragment's attribute byte includes the volume label bit, so it has to be
        // excluded by its full value.
        if (parsed.attributes != entry::LongNameFragment &&
            (parsed.attributes & dos::attr::VolumeLabel)) {
            mounted->volume_label_ = parsed;
            break;
        }
    }
    volume = std::move(mounted);
    return dos::Error::None;
}

// Does no range check; the caller must pass a cluster no higher than highest_cluster_, as chain
// does.
uint16_t Volume::fat_entry(uint16_t cluster) const {
    return get_entry(fat_.data(), cluster);
}

// Follows the FAT from first_cluster. A wanted of 0 means up to the end mark; otherwise it stops
// after that many clusters and a chain ending sooner is an error. For 5, 6, 7, end, a wanted of 3
// succeeds without looking at 7's entry, and 4 fails. After an error the list may be partly
// filled.
dos::Error Volume::chain(uint16_t first_cluster, uint32_t wanted,
                         std::vector<uint16_t>& clusters) const {
    clusters.clear();
    std::vector<bool> visited(highest_cluster_ + 1, false);
    uint16_t cluster = first_cluster;
    for (;;) {
        // The range tests must come before the visited lookup, which they keep in bounds. A free
        // entry (0) met along the chain fails here on the next turn, and visited ends a loop.
        if (cluster < FirstDataCluster || cluster > highest_cluster_ || visited[cluster]) {
            return dos::Error::GeneralFailure;
        }
        visited[cluster] = true;
        clusters.push_back(cluster);
        if (wanted != 0 && clusters.size() == wanted) return dos::Error::None;
        const uint16_t next = fat_entry(cluster);
        if (next >= EndOfChainMinimum) {
            return wanted != 0 ? dos::Error::GeneralFailure : dos::Error::None;
        }
        if (next == ClusterBad) return dos::Error::GeneralFailure;
        cluster = next;
    }
}

// The root lies in a fixed run of sectors outside the cluster area, so no chain is followed.
dos::Error Volume::read_root(std::vector<uint8_t>& bytes) const {
    bytes.assign(root_sectors_ * SectorBytes, 0);
    for (uint32_t i = 0; i < root_sectors_; ++i) {
        const dos::Error error =
            read_sector(root_first_sector_ + i, bytes.data() + i * SectorBytes);
        if (error != dos::Error::None) return error;
    }
    return dos::Error::None;
}

// Expects numbers already checked by chain. Cluster 2 is the first in the data area, so with data
// at sector 33 and one sector per cluster, cluster 5 is sector 36.
dos::Error Volume::read_clusters(const std::vector<uint16_t>& clusters,
                                 std::vector<uint8_t>& bytes) const {
    bytes.assign(clusters.size() * cluster_bytes(), 0);
    size_t at = 0;
    for (const uint16_t cluster : clusters) {
        const uint32_t first =
            data_first_sector_ + (uint32_t{cluster} - FirstDataCluster) * sectors_per_cluster_;
        for (uint32_t i = 0; i < sectors_per_cluster_; ++i, at += SectorBytes) {
            const dos::Error error = read_sector(first + i, bytes.data() + at);
            if (error != dos::Error::None) return error;
        }
    }
    return dos::Error::None;
}

dos::Error Volume::list_directory(uint16_t first_cluster,
                                  std::vector<DirectoryEntry>& entries) const {
    entries.clear();
    std::vector<uint8_t> bytes;
    if (first_cluster == 0) {
        if (const dos::Error error = read_root(bytes); error != dos::Error::None) return error;
    } else {
        std::vector<uint16_t> clusters;
        // A directory's length comes from its chain, not from a size field, hence the wanted of 0.
        if (const dos::Error error = chain(first_cluster, 0, clusters); error != dos::Error::None) {
            return error;
        }
        if (const dos::Error error = read_clusters(clusters, bytes); error != dos::Error::None) {
            return error;
        }
    }
    for (size_t at = 0; at + entry::Bytes <= bytes.size(); at += entry::Bytes) {
        if (bytes[at] == entry::EndOfDirectory) break;
        if (bytes[at] == entry::Deleted) continue;
        const DirectoryEntry parsed = parse_entry(bytes.data() + at);
        if (parsed.attributes == entry::LongNameFragment ||
            (parsed.attributes & dos::attr::VolumeLabel)) {
            continue;
        }
        entries.push_back(parsed);
    }
    return dos::Error::None;
}

// Walks down one directory per component, starting from a made-up root entry that is also the
// answer for an empty path. The output entry is written only on success.
dos::Error Volume::find(const std::vector<std::string>& components, DirectoryEntry& entry) const {
    DirectoryEntry current;
    current.name.fill(' ');
    current.attributes = dos::attr::Directory;
    current.first_cluster = 0;
    for (size_t i = 0; i < components.size(); ++i) {
        const bool last = i + 1 == components.size();
        const dos::Error missing = last ? dos::Error::FileNotFound : dos::Error::PathNotFound;
        const std::optional<Name> name = to_directory_name(components[i]);
        // A component that cannot be an 8.3 name is reported just like one that is not there.
        if (!name) return missing;
        std::vector<DirectoryEntry> entries;
        if (const dos::Error error = list_directory(current.first_cluster, entries);
            error != dos::Error::None) {
            return error;
        }
        const auto found =
            std::find_if(entries.begin(), entries.end(),
                         [&](const DirectoryEntry& e) { return same_name(e.name, *name); });
        if (found == entries.end()) return missing;
        // Without this test a file's contents would be parsed as directory entries, and a file
        // with first cluster 0 would list the root.
        if (!last && (found->attributes & dos::attr::Directory) == 0)
            return dos::Error::PathNotFound;
        // Copied because found points into entries, which ends with this turn of the loop.
        current = *found;
    }
    entry = current;
    return dos::Error::None;
}

dos::Error Volume::file_clusters(const DirectoryEntry& entry,
                                 std::vector<uint16_t>& clusters) const {
    clusters.clear();
    // An empty file needs no clusters, and passing 0 on as wanted would make chain follow to the
    // end mark.
    if (entry.size == 0) return dos::Error::None;
    // Rounds up, in 64 bits so that sizes near 4 GiB do not wrap: 1025 bytes in 512-byte clusters
    // need 3.
    const uint32_t wanted =
        static_cast<uint32_t>((uint64_t{entry.size} + cluster_bytes() - 1) / cluster_bytes());
    if (wanted > highest_cluster_) return dos::Error::GeneralFailure;
    return chain(entry.first_cluster, wanted, clusters);
}

// Starting at or past the end succeeds with 0 bytes. After an error, bytes_read still tells how
// much was copied.
dos::Error Volume::read(const std::vector<uint16_t>& clusters, uint32_t file_size, uint32_t offset,
                        uint8_t* buffer, uint32_t count, uint32_t& bytes_read) const {
    bytes_read = 0;
    if (offset >= file_size) return dos::Error::None;
    const uint32_t wanted = std::min(count, file_size - offset);
    // The reader fills whole sectors, so each goes through this buffer rather than overrun a
    // shorter caller's one.
    uint8_t sector[SectorBytes];
    while (bytes_read < wanted) {
        const uint32_t position = offset + bytes_read;
        const uint32_t index = position / cluster_bytes();
        if (index >= clusters.size()) return dos::Error::GeneralFailure;
        const uint32_t within = position % cluster_bytes();
        const uint32_t lsn = data_first_sector_ +
                             (uint32_t{clusters[index]} - FirstDataCluster) * sectors_per_cluster_ +
                             within / SectorBytes;
        if (const dos::Error error = read_sector(lsn, sector); error != dos::Error::None) {
            return error;
        }
        const uint32_t from = within % SectorBytes;
        // With 512-byte clusters, 100 bytes from offset 1000 take 24 from the second cluster, then
        // 76 from the third.
        const uint32_t take = std::min(wanted - bytes_read, SectorBytes - from);
        std::memcpy(buffer + bytes_read, sector + from, take);
        bytes_read += take;
    }
    return dos::Error::None;
}

} // namespace fat12
