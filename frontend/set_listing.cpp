#include "frontend/set_listing.h"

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

std::optional<ListedFile> listed_file_of_log_line(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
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
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    ListedFile listed = listed_file_of_log_line(line).value_or(ListedFile{});
    listed.name = file.name;
    listed.ratio.reset();
    return listed;
}

std::string json_of_file(const ListedFile& file, const std::string& path, std::optional<int> disk) {
    const auto number = [](std::optional<int> n) { return n ? std::to_string(*n) : "null"; };
    return "{\"name\":" + json_string(file.name) + ",\"path\":" + json_string(path) +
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
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            const size_t length = (c >> 5) == 0x6    ? 2
                                  : (c >> 4) == 0xE  ? 3
                                  : (c >> 3) == 0x1E ? 4
                                                     : 0;
            bool valid = length != 0 && i + length <= text.size();
            for (size_t k = 1; valid && k < length; ++k)
                valid = (static_cast<unsigned char>(text[i + k]) >> 6) == 0x2;
            if (!valid) {
                out += "\\ufffd";
                continue;
            }
            out += text.substr(i, length);
            i += length - 1;
        }
    }
    return out + "\"";
}

void print_listing(std::FILE* log, const FileChoice& choice, ListForm form,
                   const std::string& source, const ListingPlaces& places, Console& console) {
    unsigned long files = 0, bytes = 0;
    int disks = 0;
    if (form == ListForm::Text) console.say("Catalogue read from " + source);
    for (std::string line; read_log_line(log, line);) {
        if (line.compare(0, 2, "V ") == 0) ++disks;
        // What the log says of the set and of files that could not be saved stands as written.
        const bool comment =
            line.compare(0, 2, "C ") == 0 && line != kLogHeading && line != kLogRule;
        if (form == ListForm::Text && (comment || line.compare(0, 2, "E ") == 0)) console.say(line);
        const auto file = listed_file_of_log_line(line);
        if (!file) continue;
        const std::optional<int> disk = places.disk_of(file->name);
        if (!choice.takes(file->name)) continue;
        ++files;
        bytes += file->size;
        if (form == ListForm::Json) {
            console.say(json_of_file(*file, places.host_path_of(file->name), disk));
            continue;
        }
        char columns[96];
        std::snprintf(columns, sizeof columns, "%12lu  %s  %s  %-4s %4d%%  ", file->size,
                      file->date_time.substr(0, 10).c_str(), file->date_time.substr(11).c_str(),
                      file->attributes.c_str(), file->ratio.value_or(0));
        console.say(std::string(columns) + file->method +
                    (file->method.size() < 4 ? std::string(4 - file->method.size(), ' ') : "") +
                    (disk ? pad_left(std::to_string(*disk), DiskWidth) : pad_left("-", DiskWidth)) +
                    "  " + file->name);
    }
    if (form == ListForm::Json)
        console.say(json_summary(source, files, bytes, disks));
    else
        console.say(counted(files, "file") + ", " + counted(bytes, "byte") + ", " +
                    counted(disks, "disk"));
}

} // namespace frontend
