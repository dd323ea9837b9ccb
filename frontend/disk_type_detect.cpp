/*
 * Works out which floppy format an image file holds, and checks a type given by the user against
 * it. An ImageDisk file is walked track by track, gathering its largest geometry and its boot
 * sector; any other file has its first sector read directly. In both cases a boot sector that
 * matches a known format decides first, and geometry or file size is only the fallback. An empty
 * optional means the format could not be told, and the caller then goes on with the type it was
 * given.
 */
#include "frontend/disk_type_detect.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "frontend/session.h"

namespace frontend {

namespace {

constexpr std::array AllTypes{media::DiskType::Kb360, media::DiskType::Mb12, media::DiskType::Kb720,
                              media::DiskType::Mb144, media::DiskType::Mb288};

// Boot sector parameter block fields.
constexpr size_t BytesPerSector = 11, TotalSectors = 19, SectorsPerTrack = 24, Heads = 26;
constexpr size_t BootSignature = 510;

// ImageDisk: the comment ends at this byte; each track has a mode, cylinder, head (flags in
// its high bits), sector count and size code, then its sector numbers, optional cylinder and
// head maps, and a data record per sector.
constexpr char ImdCommentEnd = 0x1A;
// The head byte carries both map flags, so 0x81 means head 1 with a cylinder map following.
constexpr uint8_t ImdCylinderMap = 0x80, ImdHeadMap = 0x40, ImdHeadBits = 0x3F;

// Low byte first: D0 02 reads as 0x02D0, which is 720.
uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// Heads and sectors must match exactly, cylinders only by class: with 2 heads and 9 sectors, 42
// cylinders give Kb360 and 43 give Kb720.
std::optional<media::DiskType> type_of_geometry(unsigned cylinders, unsigned heads,
                                                unsigned sectors) {
    for (const auto type : AllTypes) {
        const auto g = media::geometry_of(type);
        // A 720K and a 360K disk differ in cylinders only; an image may hold fewer formatted
        // tracks than its disk, never more than 360K's 40 (and a few the drive can step to).
        if (g.heads == heads && g.sectors == sectors && (g.cylinders >= 80) == (cylinders > 42))
            return type;
    }
    return std::nullopt;
}

// Needs a full sector at the pointer, since the signature is its last two bytes. All three counts
// must agree with one format; for 360K the total is 368640 / 512 = 720.
std::optional<media::DiskType> type_of_boot_sector(const uint8_t* sector) {
    if (le16(sector + BytesPerSector) != media::SectorBytes || sector[BootSignature] != 0x55 ||
        sector[BootSignature + 1] != 0xAA)
        return std::nullopt;
    const unsigned total = le16(sector + TotalSectors), per_track = le16(sector + SectorsPerTrack),
                   heads = le16(sector + Heads);
    for (const auto type : AllTypes) {
        const auto g = media::geometry_of(type);
        if (total == g.total_bytes() / media::SectorBytes && per_track == g.sectors &&
            heads == g.heads)
            return type;
    }
    return std::nullopt;
}

struct ImdContents {
    unsigned cylinders = 0, heads = 0, sectors = 0; // largest seen, plus one for the first two
    std::vector<uint8_t> boot_sector;               // cylinder 0, head 0, sector 1, if stored
};

std::optional<ImdContents> read_imd(std::ifstream& in) {
    for (int c = in.get(); c != ImdCommentEnd; c = in.get())
        if (c == EOF) return std::nullopt;
    ImdContents imd;
    for (uint8_t head_byte[5]; in.read(reinterpret_cast<char*>(head_byte), 5);) {
        const unsigned cylinder = head_byte[1], head = head_byte[2] & ImdHeadBits,
                       count = head_byte[3];
        // Size code 2 gives 128 << 2 = 512 bytes.
        const size_t sector_bytes = size_t{128} << head_byte[4];
        std::vector<uint8_t> numbers(count);
        if (!in.read(reinterpret_cast<char*>(numbers.data()), count)) return std::nullopt;
        // Each map holds one byte per sector. They are skipped, not used, but must be consumed or
        // the data records would be read out of step.
        if (head_byte[2] & ImdCylinderMap) in.ignore(count);
        if (head_byte[2] & ImdHeadMap) in.ignore(count);
        imd.cylinders = std::max(imd.cylinders, cylinder + 1);
        imd.heads = std::max(imd.heads, head + 1);
        imd.sectors = std::max(imd.sectors, count);
        for (unsigned s = 0; s < count; ++s) {
            const int kind = in.get();
            if (kind == EOF) return std::nullopt;
            std::vector<uint8_t> data;
            // Kind 0 has no data, an odd kind stores the whole sector, and an even one stores a
            // single byte that fills it.
            if (kind != 0 && kind % 2 == 1) {
                data.resize(sector_bytes);
                in.read(reinterpret_cast<char*>(data.data()),
                        static_cast<std::streamsize>(sector_bytes));
            } else if (kind != 0) {
                data.assign(sector_bytes, static_cast<uint8_t>(in.get()));
            }
            if (cylinder == 0 && head == 0 && numbers[s] == 1 && sector_bytes == media::SectorBytes)
                imd.boot_sector = data;
        }
        // Catches a data record cut short, which the loop condition would otherwise take for the
        // normal end of the file.
        if (!in) return std::nullopt;
    }
    return imd;
}

} // namespace

std::optional<media::DiskType> detect_disk_type(const std::string& image_path) {
    std::ifstream in(image_path, std::ios::binary);
    if (!in) return std::nullopt;
    if (media::image_kind_of(image_path) == media::ImageKind::ImageDisk) {
        const auto imd = read_imd(in);
        if (!imd) return std::nullopt;
        // The vector is empty when the sector was absent or stored without data, so the size is
        // checked before its bytes are read.
        if (imd->boot_sector.size() == media::SectorBytes)
            if (auto type = type_of_boot_sector(imd->boot_sector.data())) return type;
        return type_of_geometry(imd->cylinders, imd->heads, imd->sectors);
    }
    // A file shorter than one sector fails this read and is judged by its size alone.
    std::array<uint8_t, media::SectorBytes> boot{};
    if (in.read(reinterpret_cast<char*>(boot.data()), boot.size()))
        if (auto type = type_of_boot_sector(boot.data())) return type;
    std::error_code ec;
    const auto size = std::filesystem::file_size(image_path, ec);
    return ec ? std::nullopt : media::disk_type_of_size(size);
}

TypeChoice disk_type_for(const std::string& type_option, const std::string& image,
                         bool uses_device) {
    std::error_code ec;
    if (uses_device || !std::filesystem::exists(image, ec)) return {type_option, std::nullopt};
    const auto held = detect_disk_type(image);
    // An image that cannot be identified is no failure: the given type stands, even if empty.
    if (!held) return {type_option, std::nullopt};
    const auto given = disk_type_of_name(type_option);
    if (type_option.empty() || given == held) return {name_of_disk_type(*held), std::nullopt};
    return {type_option, "'" + image + "' holds a " + name_of_disk_type(*held) + " disk, not " +
                             name_of_disk_type(*given) + "; give -t " + name_of_disk_type(*held) +
                             " or leave -t out"};
}

} // namespace frontend
