#pragma once
// Drives a whole backup through the engine's callables in the order a front end uses them:
// KT_INIT; KT_BVOLBEG on the first disk; per file KT_BFILEBE until 4 and until 2, KT_BFILEBA
// until 5, KT_BFILEEN until 2; KT_BFLUSH until 2; KT_BVOLEND. Result 6 ends the volume, puts the
// next disk in the drive, begins the next volume and repeats the call; 7 and 8 are repeated; -1
// is answered by what the scenario asks for. The disks come from a supplier and are taken out
// of the drive, in order, when their volume is closed or abandoned.
//
// The settings (disk type of the drive, temporary directory, password, ...) are the caller's,
// made before run_backup; KT_DEINIT is left to the caller too, so the engine can still be asked
// about the run afterwards.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/media/medium.h"

namespace qvtest {

enum class FileRole : uint8_t { Ordinary, Log };

struct SourceFile {
    std::string dos_path; // the name handed to KT_BFILEBE
    FileRole role = FileRole::Ordinary;
};

// Which callable a failure came from.
enum class BackupCall : uint8_t {
    Init,
    VolumeBegin,
    FileBegin,
    FileData,
    FileEnd,
    Flush,
    VolumeEnd,
    RestoreSnapshot, // KT_BRESTST before a volume is written again
};

struct Failure {
    BackupCall call;
    size_t file_index; // the file being backed up; the file count during the flush
    uint16_t volume;   // volume_number when it failed
    int16_t error;     // KTERROR
    int16_t dos_error; // KTDOSERROR
    int attempt;       // 1 for the first failure of this call, 2 for the next, ...
};

enum class Recovery : uint8_t {
    Stop,          // give up: the run ends with the failure
    Retry,         // repeat the same call (after the scenario has mended the drive, say)
    SkipFile,      // abandon the current file (mode -1) and go on with the next one
    RewriteVolume, // KT_BRESTST, take the disk out, put the next one in, begin the volume again
    NewDisk,       // volume begin only: take the disk out and offer the next one
    Overwrite,     // volume begin only: KT_BVOLBEG(1) on the same disk
};

// Supplies the disk for the next volume begin; ordinal counts the disks offered, from 0.
using DiskSupplier =
    std::function<std::unique_ptr<media::Medium>(size_t ordinal, uint16_t wanted_volume)>;
using FailurePolicy = std::function<Recovery(const Failure&)>;

struct BackupScenario {
    std::vector<SourceFile> files;
    media::DiskType disk_type = media::DiskType::Mb144;
    int16_t drive = 0;
    DiskSupplier next_disk;   // default: a blank in-memory disk of disk_type
    FailurePolicy on_failure; // default: Stop
    // Called after every call of the calling order with its result (tests that count tracks or
    // act between calls).
    std::function<void(BackupCall, int16_t result)> after_call;
};

enum class DiskOutcome : uint8_t { Closed, Abandoned };

struct WrittenDisk {
    std::unique_ptr<media::Medium> medium;
    uint16_t volume_number; // the volume it was begun as
    DiskOutcome outcome;
};

struct BackupOutcome {
    int16_t result = 0; // 0 the set is complete, -1 the run stopped at a failure
    std::vector<Failure> failures;
    std::vector<WrittenDisk> disks; // in the order they left the drive
    std::vector<size_t> skipped_files;

    // The disks whose volumes were closed, in order.
    std::vector<media::Medium*> closed_disks() const;
};

// Runs the backup on the current machine: KT_INIT(scenario.drive) first.
BackupOutcome run_backup(const BackupScenario& scenario);

// The whole image of a medium, track after track (unformatted tracks read as zero bytes).
std::vector<uint8_t> medium_bytes(media::Medium& medium);

} // namespace qvtest
