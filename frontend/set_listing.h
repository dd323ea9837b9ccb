#pragma once
// restore --list: the catalogue of a set as people and programs read it, from the lines of its
// log: long names with size, ISO date and time, attributes, method and ratio, then totals; or
// one JSON object per file and a summary object.
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "frontend/console.h"
#include "frontend/log_writer.h"
#include "frontend/name_patterns.h"
#include "frontend/volume_index.h"

namespace frontend {

// One saved file as a line of the log gives it.
struct ListedFile {
    std::string name; // as stored
    unsigned long size = 0;
    std::string date_time;    // "1994-05-17T13:45:08"
    std::string attributes;   // "A..R": archive, system, hidden, read-only
    std::string method;       // "stor", "lzw" or "rle"
    std::optional<int> ratio; // percent saved; not known without the log
};
std::optional<ListedFile> listed_file_of_log_line(const std::string& line);
// A file as its record gives it where the log cannot be read: what the log would say of it,
// less the ratio.
ListedFile listed_file_of_record(const SavedFile& file);

enum class ListForm { Text, Json };

// Where a listed file stands: the host path a stored name would restore to, and the record of
// the next file of that name with the disk it begins on (nothing when that disk could not be
// read). The record is asked once for every file of the log, in its order, the files the choice
// leaves out too. The records also tell whether a stored name begins with a given text: a name
// holding a line break runs over more than one of the log's lines.
struct ListingPlaces {
    std::function<std::string(const std::string&)> host_path_of;
    std::function<std::optional<BeginningDisks::Beginning>(const std::string&)> record_of;
    std::function<bool(const std::string&)> holds_name_beginning;
};

// Prints the files of the log that `choice` takes, and the totals; `source` names the image the
// log was read from, `last_disk` the disk the log ends on, the set's last, which the count of
// disks takes in (the log's own lines count the disks written before it). Each line of the log
// that is none of its kinds is named; false then.
bool print_listing(std::FILE* log, const FileChoice& choice, ListForm form,
                   const std::string& source, int last_disk, const ListingPlaces& places,
                   Console& console);

// The JSON objects of a listing: one per file (a ratio or disk not known is null; a name or path
// with bytes that are no UTF-8 gains "name_hex" and "path_hex", its exact bytes), and the
// summary, whose catalogue is null when no log was read.
std::string json_of_file(const ListedFile& file, const std::string& path, std::optional<int> disk);
std::string json_summary(const std::optional<std::string>& catalogue, unsigned long files,
                         unsigned long bytes, int disks);

// A JSON string literal of UTF-8 text (a byte that is no UTF-8 becomes U+FFFD).
std::string json_string(const std::string& text);

} // namespace frontend
