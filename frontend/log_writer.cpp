/*
 * Formats the log's text: a header, one fixed-width line per saved file, and a trailer with
 * volumes, failures and a summary. The functions keep no state and write to no file; the caller
 * joins their results in that order. log_file_line wraps log_file_columns, whose constant width is
 * what lets a reader find the full name by position alone, and begins_as_log recognises the first
 * line that log_header makes.
 */
#include "frontend/log_writer.h"

#include <cstdio>
#include <string_view>

#include "platform/fat12/fat12_layout.h"

namespace frontend {

// The widths here mirror the format string in log_file_columns; change them together.
const char* const kLogHeading = "C filename          size   date     time   attr comp ratio";
const char* const kLogRule = "C ------------ --------- -------- -------- ---- ---- -----";

namespace {

// The 8.3-wide column shows the last component of the stored path.
std::string short_name(const std::string& path) {
    // The colon counts as a separator too, so "C:a.txt" shows as "a.txt". Above 12 bytes the name
    // is cut: "longfilename1.txt" becomes "longfilenam~".
    const size_t slash = path.find_last_of("\\/:");
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.size() > 12) base = base.substr(0, 11) + "~";
    return base;
}

std::string attribute_letters(uint8_t attributes) {
    std::string a = "....";
    if (attributes & 0x20) a[0] = 'A';
    if (attributes & 0x04) a[1] = 'S';
    if (attributes & 0x02) a[2] = 'H';
    if (attributes & 0x01) a[3] = 'R';
    return a;
}

const char* method_name(int method) {
    switch (method) {
    case 0:
        return "stor";
    case 1:
        return "lzw";
    case 3:
        return "rle";
    default:
        return "?";
    }
}

} // namespace

std::string log_file_columns(const SavedFile& f) {
    char line[128];
    using namespace fat12::stamp;
    const unsigned year = year_of(f.dos_date), month = month_of(f.dos_date),
                   day = day_of(f.dos_date);
    const unsigned hour = hour_of(f.dos_time), minute = minute_of(f.dos_time),
                   second = second_of(f.dos_time);
    // Percent of the original size saved; stored files and growth show as 0 or below.
    int ratio = 0;
    // An empty file keeps ratio 0, which avoids dividing by zero. 250 bytes stored for 1000 give
    // 75; 1500 for 1000 wrap below zero in unsigned arithmetic, and the cast to int turns that
    // into -50.
    if (f.size > 0)
        ratio = static_cast<int>(100 - (static_cast<uint64_t>(f.stream_bytes) * 100) / f.size);
    // Four characters are all the ratio column has; a longer number would shift the name that
    // follows.
    if (ratio < -999) ratio = -999;
    // The size column holds 9 characters: files of a billion bytes or more show in KiB.
    constexpr uint32_t LargestPlainSize = 999999999;
    char size[16];
    // The largest 32-bit size comes to 4194303K, so the second form fits the nine characters as
    // well.
    if (f.size <= LargestPlainSize)
        std::snprintf(size, sizeof size, "%9lu", static_cast<unsigned long>(f.size));
    else
        std::snprintf(size, sizeof size, "%8luK", static_cast<unsigned long>(f.size / 1024));
    std::snprintf(line, sizeof line, "%-12.12s %9s %02u-%02u-%02u %02u:%02u:%02u %-4s %-4s %4d%%",
                  short_name(f.name).c_str(), size, year % 100, month, day, hour, minute, second,
                  attribute_letters(f.attributes).c_str(), method_name(f.method), ratio);
    return line;
}

namespace {
// The first line of a log: these around the version.
constexpr std::string_view LogOpening = "C Quorvex v", LogClosing = " backup log";
} // namespace

std::string log_header(const std::string& version, const std::string& set_label,
                       const std::string& created) {
    return std::string(LogOpening) + version + std::string(LogClosing) + "\r\n" + "C Set " +
           set_label + ", written " + created + "\r\n" + kLogHeading + "\r\n" + kLogRule + "\r\n";
}

bool begins_as_log(const std::string& text) {
    const std::string first = text.substr(0, text.find('\r'));
    // The strict comparison demands at least one character of version between the two parts, and
    // keeps them from overlapping.
    return first.size() > LogOpening.size() + LogClosing.size() && first.starts_with(LogOpening) &&
           first.ends_with(LogClosing);
}

std::string log_file_line(const SavedFile& file) {
    return "  " + log_file_columns(file) + " " + file.name + "\r\n";
}

std::string log_trailer(const std::vector<VolumeEntry>& volumes,
                        const std::vector<FailedFile>& failed, size_t saved_count) {
    std::string out;
    for (const auto& v : volumes) {
        char line[64];
        std::snprintf(line, sizeof line, "V %03d %10lu\r\n", v.number,
                      static_cast<unsigned long>(v.data_bytes));
        out += line;
    }
    for (const auto& f : failed)
        out += "E " + f.name + ": " + f.reason + "\r\n";
    char summary[96];
    // Three counts of 20 digits each still fit in the 96 bytes.
    std::snprintf(summary, sizeof summary, "C %zu files saved, %zu failed, %zu disks\r\n",
                  saved_count, failed.size(), volumes.size());
    return out + summary;
}

} // namespace frontend
