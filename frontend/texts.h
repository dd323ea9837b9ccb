#pragma once
// The system's own texts: engine error texts with their DOS and BIOS details, and the
// prompts and messages of both programs.
#include <cstdint>
#include <string>

namespace texts {

// The text for an engine error number; 205 and 206 carry the DOS or BIOS detail.
std::string engine_error(int error, unsigned dos_error);
std::string dos_detail(unsigned dos_error);
std::string bios_detail(unsigned status);
// "Error=n (DOS error=m)" or "Error=n (BIOS error=m)", as the error report line shows it.
std::string error_report(int error, unsigned dos_error);

inline constexpr const char* CompressionMemory = "Unable to allocate memory for compression";

// Backup program.
inline constexpr const char* BackupDrivePrompt = "Backup to drive (A/B):";
inline constexpr const char* Estimating = "Estimating ";
inline constexpr const char* FormattingCylinder = "Formatting and writing cylinder ";
inline constexpr const char* WritingCylinder = "Writing cylinder ";
inline constexpr const char* Head = " head ";
inline constexpr const char* ResettingArchive = "Resetting archive bits...";
inline constexpr const char* BackupCancelled = "Backup cancelled.";
inline constexpr const char* BackupComplete = "Backup is complete.";
// The programs' own end when something was left out: "complete" is said only of a whole run.
inline constexpr const char* BackupIncomplete = "Backup ended, but not every file was saved.";
inline constexpr const char* DriveNotReady = "Drive not ready.";
inline constexpr const char* BackupWrongMedia[] = {
    "This disk does not match the media type specified",
    "for the backup.  You must now insert a new disk."};
inline constexpr const char* SystemAreaUnusable[] = {
    "The system area of this disk is not usable.  This indicates",
    "that the disk is bad or is the wrong media type.  You must", "now insert a new disk."};
inline constexpr const char* TimedOut = "Timed out waiting for a disk.";
inline constexpr const char* BadSector =
    "An bad sector was encountered while writing to this disk.";
inline constexpr const char* DiskNotUsable[] = {"The disk is not usable by Quorvex.  You must now",
                                                "insert a new disk."};
inline constexpr const char* WriteProtected = "This disk is write-protected.";
inline constexpr const char* DiskHasData[] = {
    "This disk contains data.  Existing data will be overwritten",
    "if you continue.  Do you want to overwrite this disk? "};
inline constexpr const char* SkipFilePrompt = "Do you want to skip to the next file? ";

// Restore program.
inline constexpr const char* RestoreDrivePrompt = " Restore from drive (A/B):";
inline constexpr const char* RestoreCancelled = "Restore cancelled.";
inline constexpr const char* RestoreComplete = "Restore is complete.";
inline constexpr const char* RestoreIncomplete = "Restore ended, but not every file was restored.";
inline constexpr const char* PressAnyKey = "Press any key to return to DOS...";
inline constexpr const char* RestoreWrongMedia[] = {"This disk does not match the media type",
                                                    "specified for the restore."};
inline constexpr const char* NotOurDisk = "This is not a Quorvex disk.";
inline constexpr const char* BeginWithDiskPrompt = "Do you want to begin with this disk? ";
inline constexpr const char* OverwriteWarning =
    "The existing file will be overwritten if you continue.";
inline constexpr const char* OverwriteFilePrompt = "Do you want to overwrite this file? ";

// The disk request; with an image file, its name follows the disk number.
std::string insert_disk(int disk, char drive_letter, const std::string& image = "");
std::string insert_last_disk(char drive_letter);
std::string same_set_disk(int disk); // backup: "This is disk n from the same backup set."
std::string disk_of_set(int disk);   // restore: "This is disk n from the backup set."
std::string cylinder_progress(bool formatting, int cylinder, int head);
std::string file_not_found(const std::string& name);
std::string error_opening(const std::string& name);
std::string error_reading(const std::string& name);
std::string file_exists(const std::string& name);
std::string compression_type(int type); // " (CTYPE=n)"

} // namespace texts
