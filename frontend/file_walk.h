#pragma once
// Chooses the files a backup saves: walks the named files and folders on the host, in name
// order, and applies the selection settings.
#include <cstdint>
#include <string>
#include <vector>

namespace frontend {

struct Selection {
    std::string begin_date = "19800101";  // YYYYMMDD, inclusive
    std::string end_date = "29991231";
    bool incremental = false;  // only files with the archive bit
    bool include_empty = true;
};

struct Candidate {
    std::string host_path;  // absolute
    std::string dos_name;   // the stored name
};

struct WalkResult {
    std::vector<Candidate> files;
    std::vector<std::string> problems;  // paths that could not be walked, names too long
};

// Longest stored name: the record's name field holds 131 bytes with the terminating zero.
constexpr size_t MaxStoredName = 130;

WalkResult walk(const std::vector<std::string>& paths, const Selection& selection,
                const std::vector<std::string>& excluded_host_paths);

}  // namespace frontend
