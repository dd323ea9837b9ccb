#include "frontend/set_listing.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "frontend/log_file.h"
#include "frontend/session.h"

namespace frontend {

namespace {

// Columns of a file's line in the log, counted from 0: "  " then the fixed columns.
constexpr size_t SizeAt = 15, SizeWidth = 9, DateAt = 25, TimeAt = 34, AttrAt = 43, MethodAt = 48,
                 RatioAt = 53;

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The disk column is wide enough for the highest disk number, 999.
constexpr size_t DiskWidth = 5;

std::string pad_left(const std::string& text, size_t width) {
    return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}

} // namespace

std::optional<ListedFile> listed_file_of_log_line(const std::string& line) {
    std::optional<std::string> name = saved_name_of_log_line(line);
    if (!name) return std::nullopt;
    ListedFile file;
    file.name = std::move(*name);
    const std::string size = trimmed(line.substr(SizeAt, SizeWidth));
    file.size =
        std::strtoul(size.c_str(), nullptr, 10) * (!size.empty() && size.back() == 'K' ? 1024 : 1);
    // The log's date is YY-MM-DD of years 1980-2107.
    const int year = std::atoi(line.substr(DateAt, 2).c_str());
    file.date_time = std::to_string(year < 80 ? 2000 + year : 1900 + year) + "-" +
                     line.substr(DateAt + 3, 5) + "T" + line.substr(TimeAt, 8);
    file.attributes = line.substr(AttrAt, 4);
    file.method = trimmed(line.substr(MethodAt, 4));
    file.ratio = std::atoi(trimmed(line.substr(RatioAt, 5)).c_str());
    return file;
}

ListedFile listed_file_of_record(const SavedFile& file) {
    std::string line = log_file_line(file);
    line.resize(line.size() - 2); // its CR LF
    ListedFile listed = listed_file_of_log_line(line).value_or(ListedFile{});
    listed.name = file.name;
    listed.ratio.reset();
    return listed;
}

namespace {

// The bytes of the UTF-8 character at `at`; 0 when none begins there.
size_t utf8_length_at(const std::string& text, size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) return 1;
    const size_t length = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || at + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k)
        if ((static_cast<unsigned char>(text[at + k]) >> 6) != 0x2) return 0;
    return length;
}

bool is_utf8(const std::string& text) {
    for (size_t i = 0, length = 0; i < text.size(); i += length)
        if ((length = utf8_length_at(text, i)) == 0) return false;
    return true;
}

std::string hex_of(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

} // namespace

std::string json_of_file(const ListedFile& file, const std::string& path, std::optional<int> disk) {
    const auto number = [](std::optional<int> n) { return n ? std::to_string(*n) : "null"; };
    // JSON text is Unicode: a name with bytes that are no UTF-8 is given again byte for byte.
    const bool raw = !is_utf8(file.name) || !is_utf8(path);
    return "{\"name\":" + json_string(file.name) + ",\"path\":" + json_string(path) +
           (raw ? ",\"name_hex\":\"" + hex_of(file.name) + "\",\"path_hex\":\"" + hex_of(path) +
                      "\""
                : "") +
           ",\"size\":" + std::to_string(file.size) +
           ",\"modified\":" + json_string(file.date_time) +
           ",\"attributes\":" + json_string(file.attributes) +
           ",\"method\":" + json_string(file.method) + ",\"ratio\":" + number(file.ratio) +
           ",\"disk\":" + number(disk) + "}";
}

std::string json_summary(const std::optional<std::string>& catalogue, unsigned long files,
                         unsigned long bytes, int disks) {
    return "{\"summary\":true,\"catalogue\":" + (catalogue ? json_string(*catalogue) : "null") +
           ",\"files\":" + std::to_string(files) + ",\"bytes\":" + std::to_string(bytes) +
           ",\"disks\":" + std::to_string(disks) + "}";
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t length = utf8_length_at(text, i);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else if (length == 0) {
            out += "\\ufffd";
        } else {
            out += text.substr(i, length);
        }
        i += length == 0 ? 1 : length;
    }
    return out + "\"";
}

namespace {

// The year the log's "written" line gives, for the two-digit years of files no record is read
// for; nothing when the line is not there.
std::optional<int> written_year(const std::string& line) {
    static const std::string Written = ", written ";
    const size_t at = line.find(Written);
    if (line.compare(0, 6, "C Set ") != 0 || at == std::string::npos) return std::nullopt;
    const int year = std::atoi(line.substr(at + Written.size(), 4).c_str());
    return year >= 1980 ? std::optional<int>(year) : std::nullopt;
}

// A two-digit year of 1980-2107 can mean two years: the later one that is not after the set was
// written (a file from the future is the rarer), else the earlier.
int windowed_year(int two_digits, std::optional<int> written) {
    int best = 0;
    for (int year = 1900 + two_digits; year <= 2107; year += 100)
        if (year >= 1980 && (best == 0 || !written || year <= *written)) best = year;
    return best;
}

std::string iso_date_time(uint16_t dos_date, uint16_t dos_time) {
    char text[24];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", 1980u + (dos_date >> 9),
                  (dos_date >> 5) & 0xFu, dos_date & 0x1Fu, dos_time >> 11u,
                  (dos_time >> 5) & 0x3Fu, (dos_time & 0x1Fu) * 2);
    return text;
}

} // namespace

bool print_listing(std::FILE* log, const FileChoice& choice, ListForm form,
                   const std::string& source, int last_disk, const ListingPlaces& places,
                   Console& console) {
    unsigned long files = 0, bytes = 0, line_number = 0, broken_lines = 0;
    int disks = 0;
    std::optional<int> written;
    if (form == ListForm::Text) console.say("Catalogue read from " + source);
    const auto list = [&](ListedFile file) {
        auto beginning = places.record_of(file.name);
        // The line's end cannot tell a name's own last carriage return from the line's.
        if (!beginning)
            if ((beginning = places.record_of(file.name + '\r'))) file.name += '\r';
        std::optional<int> disk;
        if (beginning) {
            disk = beginning->disk;
            file.size = static_cast<uint32_t>(beginning->record.size);
            file.date_time = iso_date_time(beginning->record.dos_date, beginning->record.dos_time);
        } else {
            file.date_time = std::to_string(windowed_year(
                                 std::atoi(file.date_time.substr(2, 2).c_str()), written)) +
                             file.date_time.substr(4);
        }
        if (!choice.takes(file.name)) return;
        ++files;
        bytes += file.size;
        if (form == ListForm::Json) {
            console.say(json_of_file(file, places.host_path_of(file.name), disk));
            return;
        }
        char columns[96];
        std::snprintf(columns, sizeof columns, "%12lu  %s  %s  %-4s %4d%%  ", file.size,
                      file.date_time.substr(0, 10).c_str(), file.date_time.substr(11).c_str(),
                      file.attributes.c_str(), file.ratio.value_or(0));
        console.say(std::string(columns) + file.method +
                    (file.method.size() < 4 ? std::string(4 - file.method.size(), ' ') : "") +
                    (disk ? pad_left(std::to_string(*disk), DiskWidth) : pad_left("-", DiskWidth)) +
                    "  " + file.name);
    };
    // A file line whose name may go on on the next line; a file line broken inside its columns
    // (by a short name holding CR LF) and the lines it ran over so far.
    std::optional<ListedFile> pending;
    std::string broken;
    unsigned long broken_from = 0;
    const auto name_broken = [&] {
        if (broken.empty()) return;
        broken_lines += line_number - broken_from;
        console.complain("line " + std::to_string(broken_from) +
                         " of the set's log cannot be read: " + broken);
        broken.clear();
    };
    int pieces = 0;
    for (std::string line; read_log_line(log, line);) {
        ++line_number;
        const bool volume = line.compare(0, 2, "V ") == 0, error = line.compare(0, 2, "E ") == 0,
                   comment = line.compare(0, 2, "C ") == 0;
        const bool of_a_kind = volume || error || comment || listed_file_of_log_line(line);
        // The log writes no line of another kind: one after a file's line is the rest of its
        // name, cut at a CR LF, unless the records know the name to end there.
        if (pending) {
            const std::string joined = pending->name + "\r\n" + line;
            if (places.holds_name_beginning(joined) ||
                (!of_a_kind && !places.holds_name_beginning(pending->name))) {
                pending->name = joined;
                continue;
            }
            list(std::move(*pending));
            pending.reset();
        }
        if (!broken.empty()) {
            if (!of_a_kind) {
                const std::string joined = broken + "\r\n" + line;
                if ((pending = listed_file_of_log_line(joined))) {
                    broken.clear();
                    continue;
                }
                if (++pieces < MostPiecesOfALogLine) {
                    broken = joined;
                    continue;
                }
            }
            name_broken();
        }
        if ((pending = listed_file_of_log_line(line))) continue;
        if (!written) written = written_year(line);
        if (volume) ++disks;
        // What the log says of the set and of files that could not be saved stands as written.
        if (form == ListForm::Text &&
            (error || (comment && line != kLogHeading && line != kLogRule)))
            console.say(line);
        if (!of_a_kind) {
            broken = line;
            broken_from = line_number;
            pieces = 1;
        }
    }
    ++line_number;
    name_broken();
    if (pending) list(std::move(*pending));
    disks = std::max(disks, last_disk);
    if (broken_lines > 0)
        console.complain("the listing may lack files: the log has " +
                         counted(broken_lines, "line") + " that cannot be read");
    if (form == ListForm::Json)
        console.say(json_summary(source, files, bytes, disks));
    else
        console.say(counted(files, "file") + ", " + counted(bytes, "byte") + ", " +
                    counted(disks, "disk"));
    return broken_lines == 0;
}

} // namespace frontend
