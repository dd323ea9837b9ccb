#pragma once
// Drives a whole restore through the engine's callables in the order a front end uses them:
// KT_RVOLBEG on disk 1; KT_RREADHE until the end of the set; per file KT_RFILEBE until 2,
// KT_RFILERE until 5 (6: the next disk, then KT_RFILERE again), KT_RFILEEN. A file that fails is
// abandoned and named, and the run goes on with the next record; so is a file whose CRC matched
// but whose size is not the one its record gives. A disk that is missing or that
// cannot be opened is skipped: the run goes on at the first record that the next disk's index
// gives, and everything between is named as lost when the log of the set says what it was.
//
// Settings (temporary directory, password) are the caller's; run_restore calls KT_DEINIT, sets
// the disk type of the drive and calls KT_INIT itself, so it can follow a backup on one machine.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/media/medium.h"

namespace qvtest {

enum class RestoreFate : uint8_t { Restored, Failed };

struct RestoredFile {
    std::string stored_name;      // KTFILENAME of the record
    std::filesystem::path target; // where it was restored
    RestoreFate fate = RestoreFate::Restored;
    int16_t error = 0; // KTERROR of the failure
    int16_t dos_error = 0;
    uint16_t volume = 0; // the disk its record lies on
    // The CRC matched but fewer or more bytes came back than the record says the file had:
    // the data were cut short (damage that the CRC cannot see, or a file that shrank while
    // it was saved).
    bool size_differs = false;
};

struct RestoreScenario {
    // The disk of volume n at index n - 1; a null entry is a disk that is not there. Each disk
    // is copied into the drive, so the caller's disks stay as they are.
    std::vector<media::Medium*> disks;
    media::DiskType disk_type = media::DiskType::Mb144;
    int16_t drive = 0;
    std::filesystem::path target_root; // a stored "C:\a\b.txt" goes to target_root/a/b.txt
    // Wraps every copy before it goes into the drive (to inject read faults); may be empty.
    std::function<std::unique_ptr<media::Medium>(uint16_t volume, std::unique_ptr<media::Medium>)>
        wrap;
};

struct RestoreOutcome {
    int16_t result = 0; // 0: the walk got past every disk; -1: it could not start or end
    std::vector<RestoredFile> files; // in stream order, the log file excluded
    std::vector<uint16_t> skipped_volumes;
    bool log_found = false;
    std::string log_text;           // the set's log, when it was restored
    std::string stopped_because;    // why result is -1
    std::vector<std::string> notes; // what went wrong on the way, for messages

    const RestoredFile* find(const std::string& stored_name) const;
};

RestoreOutcome run_restore(const RestoreScenario& scenario);

// A formatted in-memory disk with every sector of medium copied onto it; sectors that cannot
// be read are left as the fill byte.
std::unique_ptr<media::Medium> copy_of_medium(media::Medium& medium, media::DiskType type);

// The host path a stored DOS name is restored to below root ("C:\a\b" -> root/a/b).
std::filesystem::path target_of(const std::filesystem::path& root, const std::string& stored_name);

} // namespace qvtest
