#include "frontend/texts.h"

#include <algorithm>
#include <iterator>

namespace texts {
namespace {

struct Entry {
    unsigned number;
    const char* text;
};

constexpr Entry kEngineErrors[] = {
    {0, "No error"},
    {100, "kt_Init() has not been called"},
    {101, "Quorvex requires DOS 3.0 or above"},
    {102, "The wrong password was specified for the backup set"},
    {200, "The drive type is not known or is invalid"},
    {201, "Drive does not exist or is invalid"},
    {202, "File not found"},
    {203, "Unable to open file"},
    {204, "Error on disk read"},
    {207, "A restored file's CRC does not match the stored CRC"},
    {300, "Drive not ready"},
    {301, "Error on disk write"},
    {302, "A disk from the same backup set was inserted as a new disk"},
    {303, "Disk is write-protected"},
    {304, "A formatted disk of the wrong media type was inserted"},
    {305, "Error formatting or writing system area"},
    {306, "Disk contains data"},
    {307, "Timed out waiting for a disk"},
    {308, "Disk is not a Quorvex disk"},
    {309, "A disk was inserted out of sequence"},
    {310, "A backup set cannot have more than 999 disks"},
    {400, CompressionMemory},
    {1800, "Error setting Disk Base Table"},
    {1801, "Floppy Disk Controller (FDC) is probably bad"},
    {1802, "Unable to save state to temp file"},
    {1803, "Unable to restore state from temp file"},
    {1900, "Unable to allocate VM"},
    {1901, "Unable to lock VM"},
};

constexpr Entry kDosDetails[] = {
    {2, " (File not found)"},
    {3, " (Path not found)"},
    {4, " (Too many open files)"},
    {5, " (Access denied)"},
    {6, " (Invalid handle)"},
    {12, " (Invalid access mode)"},
    {15, " (Invalid drive)"},
    {19, " (Write protect error)"},
    {21, " (Drive not ready)"},
    {23, " (CRC error)"},
    {25, " (Seek error)"},
    {26, " (Unknown media type)"},
    {27, " (Sector not found)"},
    {29, " (Write fault)"},
    {30, " (Read fault)"},
    {31, " (General failure)"},
    {32, " (Sharing violation)"},
    {34, " (Invalid disk change)"},
    {38, " (Unable to complete file operation)"},
    {39, " (Disk full)"},
    {65, " (Access denied)"},
    {80, " (File already exists)"},
    {82, " (Cannot make directory entry)"},
};

constexpr Entry kBiosDetails[] = {
    {0x01, " (Bad command passed to driver)"},
    {0x02, " (Address mark not found)"},
    {0x03, " (Write protect error)"},
    {0x04, " (Sector not found)"},
    {0x06, " (Disk changed or removed)"},
    {0x08, " (DMA overrun)"},
    {0x09, " (DMA access across 64K segment boundary)"},
    {0x0C, " (Unsupported track or invalid media)"},
    {0x10, " (CRC error on disk read)"},
    {0x20, " (FDC failure)"},
    {0x40, " (Seek failure)"},
    {0x80, " (Drive not ready)"},
    {0xFF, " (Sense operation failed)"},
};

template <size_t N>
const char* look_up(const Entry (&table)[N], unsigned number, const char* otherwise) {
    const auto found = std::find_if(std::begin(table), std::end(table),
                                    [number](const Entry& e) { return e.number == number; });
    return found == std::end(table) ? otherwise : found->text;
}

constexpr int DosFileError = 205;
constexpr int BiosDiskError = 206;

}  // namespace

std::string dos_detail(unsigned dos_error) {
    return look_up(kDosDetails, dos_error, " (Unknown DOS error)");
}

std::string bios_detail(unsigned status) {
    return look_up(kBiosDetails, status, " (Unknown BIOS error)");
}

std::string engine_error(int error, unsigned dos_error) {
    if (error == DosFileError) return "DOS error " + std::to_string(dos_error) + dos_detail(dos_error);
    if (error == BiosDiskError)
        return "BIOS error " + std::to_string(dos_error) + bios_detail(dos_error);
    if (error < 0) return "Unknown error";
    return look_up(kEngineErrors, static_cast<unsigned>(error), "Unknown error");
}

std::string error_report(int error, unsigned dos_error) {
    std::string line = "Error=" + std::to_string(error);
    if (error == DosFileError) line += " (DOS error=" + std::to_string(dos_error) + ")";
    if (error == BiosDiskError) line += " (BIOS error=" + std::to_string(dos_error) + ")";
    return line;
}

std::string insert_disk(int disk, char drive_letter, const std::string& image) {
    return "Insert disk " + std::to_string(disk) + (image.empty() ? "" : " (" + image + ")") + " in drive " +
           drive_letter +
           ":, and press a key...";
}

std::string insert_last_disk(char drive_letter) {
    return std::string("Insert the last disk in drive ") + drive_letter + ":, and press a key...";
}

std::string same_set_disk(int disk) {
    return "This is disk " + std::to_string(disk) + " from the same backup set.";
}

std::string disk_of_set(int disk) {
    return "This is disk " + std::to_string(disk) + " from the backup set.";
}

std::string cylinder_progress(bool formatting, int cylinder, int head) {
    return (formatting ? FormattingCylinder : WritingCylinder) + std::to_string(cylinder) + Head +
           std::to_string(head);
}

std::string file_not_found(const std::string& name) { return "File not found (" + name + ")."; }
std::string error_opening(const std::string& name) { return "Error opening " + name + "."; }
std::string error_reading(const std::string& name) { return "Error reading " + name + "."; }
std::string file_exists(const std::string& name) { return name + " exists."; }
std::string compression_type(int type) { return " (CTYPE=" + std::to_string(type) + ")"; }

}  // namespace texts
