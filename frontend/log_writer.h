#pragma once
// The backup log (catalogue): "C " comment lines with the heading and rule, one line per
// saved file in the fixed columns, "V " lines per volume and "E " lines for files that could
// not be saved. It is stored as the last file of every set.
#include <cstdint>
#include <string>
#include <vector>

namespace frontend {

struct SavedFile {
    std::string name; // stored name, the DOS path
    uint32_t size = 0;
    uint16_t dos_date = 0, dos_time = 0;
    uint8_t attributes = 0;
    int method = 0;
    uint32_t stream_bytes = 0; // bytes the file took in the set
};

struct FailedFile {
    std::string name;
    std::string reason;
};

struct VolumeEntry {
    int number = 0;
    uint32_t data_bytes = 0;
};

// The heading and rule lines, 58 characters each after their "C ".
extern const char* const kLogHeading;
extern const char* const kLogRule;

// The lines that open every log: version, set identity and time, heading and rule.
std::string log_header(const std::string& version, const std::string& set_label,
                       const std::string& created);
// Whether text begins as log_header's first line does (any version, any set).
bool begins_as_log(const std::string& text);
// The line of one saved file: "  ", the columns, a space and the full stored name.
std::string log_file_line(const SavedFile& file);
// The lines that close the log: its volumes, the files not saved and a summary.
std::string log_trailer(const std::vector<VolumeEntry>& volumes,
                        const std::vector<FailedFile>& failed, size_t saved_count);
// The columns of one saved file's line (without the line kind and without the full name).
std::string log_file_columns(const SavedFile& file);

} // namespace frontend
