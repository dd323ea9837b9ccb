#pragma once
// The backup log (catalogue): "C " comment lines with the heading and rule, one line per
// saved file in the fixed columns, "V " lines per volume and "E " lines for files that could
// not be saved. It is stored as the last file of every set.
#include <cstdint>
#include <string>
#include <vector>

namespace frontend {

struct SavedFile {
    std::string name;      // stored name, the DOS path
    uint32_t size = 0;
    uint16_t dos_date = 0, dos_time = 0;
    uint8_t attributes = 0;
    int method = 0;
    uint32_t stream_bytes = 0;  // bytes the file took in the set
};

struct FailedFile {
    std::string name;
    std::string reason;
};

struct VolumeEntry {
    int number = 0;
    uint32_t data_bytes = 0;
};

struct LogContents {
    std::string version;    // "1.05"
    std::string set_label;  // the set identity
    std::string created;    // date and time of the run
    std::vector<SavedFile> saved;
    std::vector<FailedFile> failed;
    std::vector<VolumeEntry> volumes;
};

// The heading and rule lines, 58 characters each after their "C ".
extern const char* const kLogHeading;
extern const char* const kLogRule;

std::string log_text(const LogContents& log);
// The columns of one saved file's line (without the line kind and without the full name).
std::string log_file_columns(const SavedFile& file);

}  // namespace frontend
