/*
 * Builds the texts shown to the user from numbers and names, without printing anything or keeping
 * state. engine_error and error_report take the same pair of numbers, an engine error and a
 * detail, and the first decides whether the detail is read as a DOS error, as a BIOS status or not
 * at all. Details are found in fixed tables through look_up, which supplies a fallback text for a
 * number without a row. The remaining functions set a disk, drive, cylinder or file name into a
 * fixed sentence.
 */
#include "frontend/texts.h"

#include <algorithm>
#include <iterator>

#include "engine/core/kt_contract.h"

namespace texts {
namespace {

// A row of a detail table. Its text starts with a space and brings its own parentheses, because it
// is appended straight after a number.
struct Entry {
    unsigned number;
    const char* text;
};

// Keyed by the enumerator, so a row stays right if the engine's numbering changes; engine_error
// compares through kt_Number.
struct ErrorText {
    KtError error;
    const char* text;
};

// Rows are searched, not indexed, so their order is free. The texts have no full stop because
// engine_error may append a number and a detail, and its caller more still.
constexpr ErrorText kEngineErrors[] = {
    {KtError::NotInitialised, "kt_Init() has not been called"},
    {KtError::DosVersion, "Quorvex requires DOS 3.0 or above"},
    {KtError::PasswordMismatch, "The wrong password was specified for the backup set"},
    {KtError::DiskTypeNotSet, "The drive type is not known or is invalid"},
    {KtError::InvalidDrive, "Drive does not exist or is invalid"},
    {KtError::FileNotFound, "File not found"},
    {KtError::AccessDenied, "Unable to open file"},
    {KtError::DiskRead, "Error on disk read"},
    {KtError::DosFile, "DOS error"},
    {KtError::DiskBios, "BIOS error"},
    {KtError::CrcMismatch, "A restored file's CRC does not match the stored CRC"},
    {KtError::NotReady, "Drive not ready"},
    {KtError::DiskWrite, "Error on disk write"},
    {KtError::SameSetDisk, "A disk from the same backup set was inserted as a new disk"},
    {KtError::WriteProtected, "Disk is write-protected"},
    {KtError::WrongMediaType, "A formatted disk of the wrong media type was inserted"},
    {KtError::SystemArea, "Error formatting or writing system area"},
    {KtError::DiskHasData, "Disk contains data"},
    {KtError::DiskTimeout, "Timed out waiting for a disk"},
    {KtError::NotBackupDisk, "Disk is not a Quorvex disk"},
    {KtError::OutOfSequence, "A disk was inserted out of sequence"},
    {KtError::VolumeNumberRange, "A backup set cannot have more than 999 disks"},
    {KtError::CompressionTrial, CompressionMemory},
    {KtError::DiskBaseTable, "Error setting Disk Base Table"},
    {KtError::DiskController, "Floppy Disk Controller (FDC) is probably bad"},
    {KtError::SnapshotSave, "Unable to save state to temp file"},
    {KtError::SnapshotRestore, "Unable to restore state from temp file"},
    {KtError::VmAlloc, "Unable to allocate VM"},
    {KtError::VmLock, "Unable to lock VM"},
};

// Numbers here are decimal. Gaps are allowed and end in the fallback text of dos_detail; 5 and 65
// share one wording.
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

// Kept apart from the DOS table because the same number means something else here: 4 is "Sector
// not found", while for DOS it is "Too many open files".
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

// Taking the array by reference lets the compiler deduce N, so tables of different lengths share
// one search. The first match wins. The result points to a table's literal or to otherwise itself,
// so otherwise must outlive the use of the result.
template <size_t N>
const char* look_up(const Entry (&table)[N], unsigned number, const char* otherwise) {
    const auto found = std::find_if(std::begin(table), std::end(table),
                                    [number](const Entry& e) { return e.number == number; });
    return found == std::end(table) ? otherwise : found->text;
}

// The two engine errors for which the detail number has a meaning, as plain int to compare with
// the error passed in.
constexpr int DosFileError = kt_Number(KtError::DosFile);
constexpr int BiosDiskError = kt_Number(KtError::DiskBios);

} // namespace

std::string dos_detail(unsigned dos_error) {
    return look_up(kDosDetails, dos_error, " (Unknown DOS error)");
}

std::string bios_detail(unsigned status) {
    // The whole status must match a row, as its bits are not taken apart: 0x10 is a CRC error, but
    // 0x11 gives the unknown text.
    return look_up(kBiosDetails, status, " (Unknown BIOS error)");
}

std::string engine_error(int error, unsigned dos_error) {
    // Zero is answered before the search, so "Unknown error" is left for a nonzero number without
    // a row.
    if (error == 0) return "No error";
    const auto found =
        std::find_if(std::begin(kEngineErrors), std::end(kEngineErrors),
                     [error](const ErrorText& e) { return kt_Number(e.error) == error; });
    if (found == std::end(kEngineErrors)) return "Unknown error";
    // Detail 39 gives "DOS error 39 (Disk full)". The inner parentheses make a std::string first,
    // since two plain literals cannot be added.
    if (error == DosFileError)
        return found->text + (" " + std::to_string(dos_error)) + dos_detail(dos_error);
    // The status is printed in decimal though its table is written in hexadecimal: 0x80 gives
    // "BIOS error 128 (Drive not ready)".
    if (error == BiosDiskError)
        return found->text + (" " + std::to_string(dos_error)) + bios_detail(dos_error);
    return found->text;
}

std::string error_report(int error, unsigned dos_error) {
    std::string line = "Error=" + std::to_string(error);
    // At most one of these two additions applies; for other errors the detail is dropped and the
    // line is just "Error=" and the number.
    if (error == DosFileError) line += " (DOS error=" + std::to_string(dos_error) + ")";
    if (error == BiosDiskError) line += " (BIOS error=" + std::to_string(dos_error) + ")";
    return line;
}

std::string insert_disk(int disk, char drive_letter, const std::string& image) {
    // An empty image leaves out the parentheses along with the name. The letter comes without its
    // colon, which is added here.
    return "Insert disk " + std::to_string(disk) + (image.empty() ? "" : " (" + image + ")") +
           " in drive " + drive_letter + ":, and press a key...";
}

std::string insert_last_disk(char drive_letter) {
    // The std::string is needed: adding a char to a bare literal would move the pointer instead of
    // appending the letter.
    return std::string("Insert the last disk in drive ") + drive_letter + ":, and press a key...";
}

std::string same_set_disk(int disk) {
    return "This is disk " + std::to_string(disk) + " from the same backup set.";
}

std::string disk_of_set(int disk) {
    return "This is disk " + std::to_string(disk) + " from the backup set.";
}

std::string cylinder_progress(bool formatting, int cylinder, int head) {
    // The numbers are not padded, so the line grows from cylinder 9 to 10 and shrinks on the way
    // back; a caller that overwrites the line in place must allow for that.
    return (formatting ? FormattingCylinder : WritingCylinder) + std::to_string(cylinder) + Head +
           std::to_string(head);
}

std::string file_not_found(const std::string& name) {
    return "File not found (" + name + ").";
}
std::string error_opening(const std::string& name) {
    return "Error opening " + name + ".";
}
std::string error_reading(const std::string& name) {
    return "Error reading " + name + ".";
}
std::string file_exists(const std::string& name) {
    return name + " exists.";
}
std::string compression_type(int type) {
    // Begins with a space so that it can follow another text directly, as the details above do:
    // type 2 gives " (CTYPE=2)".
    return " (CTYPE=" + std::to_string(type) + ")";
}

} // namespace texts
