#include "frontend/disk_set.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string_view>

#include "engine/layout/set_format.h"
#include "platform/fat12/fat12_layout.h"
#include "platform/machine.h"

namespace frontend {
namespace {

constexpr int MaxDisk = set_label::LastVolume;

// What in a boot sector tells a volume of a set, or any FAT disk, from other files.
constexpr size_t BytesPerSectorOffset = fat12::boot::ParameterBlock + fat12::bpb::BytesPerSector;
constexpr size_t LabelOffset = fat12::boot::VolumeLabel;
constexpr size_t IdentityDigits = set_label::IdentityDigits;
constexpr size_t VolumeNumberDigits = set_label::VolumeDigits;

using BootSector = std::array<uint8_t, media::SectorBytes>;

bool is_set_label(const std::string& label) {
    if (label.size() != IdentityDigits + VolumeNumberDigits) return false;
    for (size_t i = 0; i < label.size(); ++i) {
        const char c = label[i];
        const bool digit = c >= '0' && c <= '9';
        if (!(digit || (i < IdentityDigits && c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

std::string label_of_volume(const std::string& identity, int disk) {
    char number[8];
    std::snprintf(number, sizeof number, "%03d", disk);
    return identity + number;
}

bool has_fat_boot_sector(const BootSector& sector) {
    return load_le16(sector.data() + fat12::boot::Signature) == fat12::boot::SignatureValue &&
           load_le16(sector.data() + BytesPerSectorOffset) == media::SectorBytes;
}

// Where the single integer conversion of a pattern lies.
struct Conversion {
    size_t start = 0, end = 0; // [start, end) is "%...d"
    int width = 0;
    bool zero_pad = false;
};

std::optional<Conversion> find_conversion(const std::string& pattern) {
    std::optional<Conversion> found;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') continue;
        if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
            ++i;
            continue;
        }
        Conversion c;
        c.start = i;
        size_t j = i + 1;
        if (j < pattern.size() && pattern[j] == '0') {
            c.zero_pad = true;
            ++j;
        }
        while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9' && c.width < 100)
            c.width = c.width * 10 + (pattern[j++] - '0');
        if (j >= pattern.size() || pattern[j] != 'd' || found) return std::nullopt;
        c.end = j + 1;
        found = c;
        i = j;
    }
    return found;
}

std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
    }
    return out;
}

// The image names of a set named without a number: one file, or a comma list in set order.
std::vector<std::string> listed_names(const std::string& pattern) {
    std::vector<std::string> names;
    if (pattern.find('%') != std::string::npos) return names;
    for (size_t start = 0;;) {
        const size_t comma = pattern.find(',', start);
        names.push_back(pattern.substr(start, comma - start));
        if (comma == std::string::npos) return names;
        start = comma + 1;
    }
}

} // namespace

DiskSet::DiskSet(std::string pattern, std::string device, int drive, media::DiskType type)
    : pattern_(std::move(pattern)), listed_(listed_names(pattern_)), device_(std::move(device)),
      drive_(drive), type_(type) {
    if (const auto c = find_conversion(pattern_))
        numbered_ = Numbered{unescape(pattern_.substr(0, c->start)),
                             unescape(pattern_.substr(c->end)), c->width, c->zero_pad};
}

std::optional<std::string> DiskSet::check_pattern(const std::string& pattern) {
    if (find_conversion(pattern)) return std::nullopt;
    const std::vector<std::string> names = listed_names(pattern);
    if (names.empty())
        return "disk pattern '" + pattern +
               "' must hold exactly one %d (for example disk%03d.img), or name the images "
               "(a.img,b.img)";
    if (std::find(names.begin(), names.end(), std::string()) != names.end())
        return "disk list '" + pattern + "' names an empty image";
    return std::nullopt;
}

std::string DiskSet::path_of(int disk) const {
    if (!listed_.empty())
        return disk >= 1 && size_t(disk) <= listed_.size() ? listed_[size_t(disk) - 1] : "";
    if (!numbered_) return pattern_;
    std::string number = std::to_string(disk);
    if (static_cast<int>(number.size()) < numbered_->width)
        number.insert(0, static_cast<size_t>(numbered_->width) - number.size(),
                      numbered_->zero_pad ? '0' : ' ');
    return numbered_->before + number + numbered_->after;
}

std::string DiskSet::describe(int disk) const {
    return uses_device() ? "drive '" + device_ + "'" : "disk image '" + path_of(disk) + "'";
}

bool DiskSet::exists(int disk) const {
    if (uses_device()) return true;
    const std::string path = path_of(disk);
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The numbered names are found by one listing of their folder rather than a probe of each of
// the 999 names; a name counts only when the pattern gives exactly it for its number, so
// "disk01.img" is no disk of "disk%03d.img". A folder that cannot be listed, or a number in
// a folder's name, falls back to the probes.
std::vector<int> DiskSet::existing_disks() const {
    std::vector<int> found;
    if (uses_device()) return found;
    const auto probe = [&](int last) {
        for (int disk = 1; disk <= last; ++disk)
            if (exists(disk)) found.push_back(disk);
        return found;
    };
    if (!listed_.empty()) return probe(static_cast<int>(listed_.size()));
    if (!numbered_) return probe(MaxDisk);
    const std::string& before = numbered_->before;
    const std::string& after = numbered_->after;
    if (after.find('/') != std::string::npos) return probe(MaxDisk);
    const size_t slash = before.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : before.substr(0, slash + 1);
    const std::string prefix = slash == std::string::npos ? before : before.substr(slash + 1);
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return errno == ENOENT || errno == ENOTDIR ? found : probe(MaxDisk);
    std::vector<int> named;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name.size() <= prefix.size() + after.size() || !name.starts_with(prefix) ||
            !name.ends_with(after))
            continue;
        const std::string_view number =
            name.substr(prefix.size(), name.size() - prefix.size() - after.size());
        int disk = 0;
        for (const char digit : number) {
            if (digit == ' ' && disk == 0) continue;
            if (digit < '0' || digit > '9' || disk > MaxDisk) {
                disk = 0;
                break;
            }
            disk = disk * 10 + (digit - '0');
        }
        if (disk >= 1 && disk <= MaxDisk && path_of(disk) == before + std::string(number) + after)
            named.push_back(disk);
    }
    ::closedir(listing);
    std::sort(named.begin(), named.end());
    for (const int disk : named)
        if (exists(disk)) found.push_back(disk);
    return found;
}

std::optional<int> DiskSet::last_disk() const {
    if (uses_device()) return std::nullopt;
    const auto identity = set_identity();
    std::optional<int> last;
    for (const int disk : existing_disks())
        if (!identity || set_label_of(disk) == label_of_volume(*identity, disk)) last = disk;
    return last;
}

// Disk 1 names the set, unless the disks as a whole say it is a stranger: another set holds
// more of the images at their own numbers, and either disk 1's set says it goes on where its
// disks stop, or the other set is newer (a newer set always writes disk 1 first, so an older
// set's images beyond a newer set's end are left over, never the other way round). Nothing
// without a labelled disk 1.
std::optional<std::string> DiskSet::set_identity() const {
    if (uses_device()) return std::nullopt;
    std::map<std::string, int> claims; // images labelled with the identity at their own number
    std::map<int, std::string> owner;
    std::optional<std::string> first_volume_elsewhere; // disk 1 of a set, on another image
    for (const int disk : existing_disks()) {
        const auto label = set_label_of(disk);
        if (!label) continue;
        const std::string identity = label->substr(0, IdentityDigits);
        if (*label != label_of_volume(identity, disk)) {
            if (!first_volume_elsewhere && *label == label_of_volume(identity, 1))
                first_volume_elsewhere = identity;
            continue;
        }
        owner[disk] = identity;
        ++claims[identity];
    }
    const auto first = owner.find(1);
    // Images given out of order: the set is the one whose disk 1 is among them.
    if (first == owner.end()) return first_volume_elsewhere;
    const std::string disk1 = first->second;
    // The other identity of most images, the later image breaking a tie.
    std::optional<std::string> rival;
    for (auto it = owner.rbegin(); it != owner.rend(); ++it)
        if (it->second != disk1 && (!rival || claims[it->second] > claims[*rival]))
            rival = it->second;
    // On a tie nothing tells which is the stranger.
    if (!rival || claims[*rival] <= claims[disk1]) return disk1;
    int chain_end = 1;
    while (owner.count(chain_end + 1) != 0 && owner[chain_end + 1] == disk1)
        ++chain_end;
    // Disk 1's set goes on past its disks. When it is the newer and its last disk kept what it
    // was written over, it was being written over the other set (a backup cancelled there), whose
    // images beyond are left over; otherwise disk 1 is a stranger among the other set's disks.
    if (index_goes_on(chain_end).value_or(false))
        return std::stoul(disk1, nullptr, 16) > std::stoul(*rival, nullptr, 16) &&
                       holds_what_was_written_over(chain_end)
                   ? disk1
                   : rival;
    if (std::stoul(*rival, nullptr, 16) > std::stoul(disk1, nullptr, 16)) return rival;
    // A backup writing over an older set's disk keeps its tracks past the new data: without
    // them, disk 1's set never wrote over the other set's disks, and is the one placed among them.
    return holds_what_was_written_over(chain_end) ? disk1 : rival;
}

// Whether whole sectors between the end of an image's data file and its directory file hold
// more than one byte value each: a blank image has one fill in every sector, and a disk written
// over keeps what stood there.
bool DiskSet::holds_what_was_written_over(int disk) const {
    using fat12::SectorBytes;
    const media::Opened opened = media::open_image(path_of(disk), type_);
    if (!opened.medium) return false;
    media::Medium& medium = *opened.medium;
    const media::Geometry g = medium.geometry();
    BootSector sector{};
    const auto read = [&](uint32_t lsn) {
        const uint32_t per_cylinder = uint32_t{g.sectors} * g.heads;
        return g.sectors != 0 && g.heads != 0 &&
               medium
                   .read(static_cast<uint8_t>(lsn / per_cylinder),
                         static_cast<uint8_t>(lsn / g.sectors % g.heads),
                         static_cast<uint8_t>(lsn % g.sectors + 1), 1, sector.data())
                   .ok();
    };
    const auto bpb16 = [&](size_t field) {
        return uint32_t{load_le16(sector.data() + fat12::boot::ParameterBlock + field)};
    };
    if (!read(0) || !has_fat_boot_sector(sector)) return false;
    const uint32_t root = bpb16(fat12::bpb::ReservedSectors) +
                          sector[fat12::boot::ParameterBlock + fat12::bpb::FatCount] *
                              bpb16(fat12::bpb::SectorsPerFat);
    const uint32_t data = root + bpb16(fat12::bpb::RootEntries) *
                                     static_cast<uint32_t>(fat12::entry::Bytes) / SectorBytes;
    if (!read(root)) return false;
    const uint32_t data_bytes = load_le32(
        sector.data() + volume_files::DataFileEntry * fat12::entry::Bytes + fat12::entry::Size);
    const uint32_t end =
        static_cast<uint32_t>(g.total_bytes() / SectorBytes) - volume_files::DirectoryFileSectors;
    for (uint32_t lsn = data + (data_bytes + SectorBytes - 1) / SectorBytes; lsn < end; ++lsn)
        if (read(lsn) &&
            std::any_of(sector.begin(), sector.end(), [&](uint8_t b) { return b != sector[0]; }))
            return true;
    return false;
}

// Whether the index of the volume on an image says the set goes on past it (FF FF FE) or ends
// there (FF FF FF); nothing when it cannot be read.
std::optional<bool> DiskSet::index_goes_on(int disk) const {
    if (uses_device() || !exists(disk)) return std::nullopt;
    const media::Opened opened = media::open_image(path_of(disk), type_);
    if (!opened.medium) return std::nullopt;
    const media::Geometry g = opened.medium->geometry();
    // The directory file: the last 8 sectors of the disk, on the last cylinder's head 1.
    std::vector<uint8_t> index(volume_files::DirectoryFileSectors * media::SectorBytes);
    if (g.sectors < volume_files::DirectoryFileSectors || g.heads < 2 ||
        !opened.medium
             ->read(static_cast<uint8_t>(g.cylinders - 1), 1,
                    static_cast<uint8_t>(g.sectors - volume_files::DirectoryFileSectors + 1),
                    volume_files::DirectoryFileSectors, index.data())
             .ok())
        return std::nullopt;
    for (size_t at = voldir::FirstEntry; at + voldir::EntryBytes <= index.size();
         at += voldir::EntryBytes) {
        if (index[at] != 0xFF || index[at + 1] != 0xFF) continue;
        if (index[at + 2] == 0xFE) return true;
        if (index[at + 2] == 0xFF) return false;
    }
    return std::nullopt;
}

std::map<int, int> DiskSet::volumes_of(const std::string& identity) const {
    std::map<int, int> where;
    for (const int disk : existing_disks()) {
        const auto label = set_label_of(disk);
        if (!label || label->compare(0, IdentityDigits, identity) != 0) continue;
        const int volume = std::stoi(label->substr(IdentityDigits));
        if (volume == disk || where.count(volume) == 0) where[volume] = disk;
    }
    return where;
}

std::optional<std::string> DiskSet::set_label_of(int disk) const {
    if (uses_device() || !exists(disk)) return std::nullopt;
    const media::Opened opened = media::open_image(path_of(disk), type_);
    if (!opened.medium) return std::nullopt;
    BootSector sector{};
    if (!opened.medium->read(0, 0, 1, 1, sector.data()).ok()) return std::nullopt;
    std::string label(reinterpret_cast<const char*>(sector.data() + LabelOffset),
                      IdentityDigits + VolumeNumberDigits);
    if (!is_set_label(label)) return std::nullopt;
    return label;
}

std::set<std::string> DiskSet::identities() const {
    std::set<std::string> found;
    for (const int disk : existing_disks())
        if (const auto label = set_label_of(disk)) found.insert(label->substr(0, IdentityDigits));
    return found;
}

std::vector<int> DiskSet::disks_of_other_sets_after(int disk, const std::string& identity) const {
    std::vector<int> found;
    for (const int later : existing_disks())
        if (const auto label = set_label_of(later);
            later > disk && label && label->compare(0, IdentityDigits, identity) != 0)
            found.push_back(later);
    return found;
}

std::optional<std::string> DiskSet::stranger_at(int disk) const {
    // An ImageDisk file that is not one is refused when it is opened.
    if (uses_device() || media::image_kind_of(path_of(disk)) != media::ImageKind::Raw)
        return std::nullopt;
    struct stat info {};
    if (::stat(path_of(disk).c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0)
        return std::nullopt;
    const auto size = static_cast<uint64_t>(info.st_size);
    std::ifstream in(path_of(disk), std::ios::binary);
    BootSector sector{};
    if (in.read(reinterpret_cast<char*>(sector.data()), sector.size()) &&
        has_fat_boot_sector(sector))
        return std::nullopt;
    if (media::disk_type_of_size(size)) {
        in.clear();
        in.seekg(0);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        if (bytes.size() == size &&
            std::all_of(bytes.begin(), bytes.end(), [&](char c) { return c == bytes[0]; }))
            return std::nullopt;
    }
    return "'" + path_of(disk) + "' is not a disk image (" + std::to_string(size) +
           " bytes, neither blank nor with a FAT boot sector)";
}

std::optional<std::string> DiskSet::insert(int disk, Creation creation) {
    if (inserted_) {
        if (auto failure = eject()) return failure;
    }
    media::Opened opened;
    if (uses_device()) {
        opened = media::open_floppy_device(device_, type_);
    } else {
        const std::string path = path_of(disk);
        if (path.empty())
            return "the set needs disk " + std::to_string(disk) + ", but --disks names " +
                   std::to_string(listed_.size()) + (listed_.size() == 1 ? " image" : " images");
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) {
            if (creation == Creation::MustExist)
                return "cannot open " + describe(disk) + ": " + std::strerror(errno);
        } else if (!S_ISREG(info.st_mode)) {
            return "cannot use " + describe(disk) + ": not a regular file";
        }
        opened = media::open_image(path, type_);
    }
    // The medium's failure names the image or drive itself.
    if (!opened.medium) return opened.failure;
    const std::string failure = pc::current().insert(drive_, std::move(opened.medium));
    if (!failure.empty()) return "cannot insert " + describe(disk) + ": " + failure;
    inserted_ = true;
    return std::nullopt;
}

std::optional<std::string> DiskSet::eject() {
    if (!inserted_) return std::nullopt;
    inserted_ = false;
    const auto ejected = pc::current().eject(drive_);
    if (!ejected.ok()) return ejected.failure;
    return std::nullopt;
}

std::optional<std::string> DiskSet::host_failure() const {
    const auto& medium = pc::current().bays[static_cast<size_t>(drive_)].medium;
    if (!inserted_ || !medium || medium->host_failure().empty()) return std::nullopt;
    return medium->host_failure();
}

std::optional<std::string> DiskSet::set_aside(int disk) {
    if (uses_device()) return std::nullopt;
    const std::string path = path_of(disk);
    const std::string kept = path + ".bad";
    if (std::rename(path.c_str(), kept.c_str()) != 0)
        return "cannot rename " + describe(disk) + " to '" + kept + "': " + std::strerror(errno);
    return std::nullopt;
}

} // namespace frontend
