#pragma once
// Chooses the files a backup saves: walks the named files and folders on the host, in name
// order, and applies the selection settings. The walk is lazy, so memory stays flat however
// many files a run saves: only the folders on the current path are held.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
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

// Longest stored name: the record's name field holds 131 bytes with the terminating zero.
constexpr size_t MaxStoredName = 130;

class FileWalk {
public:
    FileWalk(const std::vector<std::string>& paths, Selection selection,
             const std::vector<std::string>& excluded_host_paths);

    // The next selected file, or nothing at the end of the walk.
    std::optional<Candidate> next();
    // Paths met so far that could not be walked or saved (names too long), each once.
    std::vector<std::string> take_problems();

private:
    struct Folder {
        std::vector<std::filesystem::path> entries;
        size_t next = 0;
    };
    std::optional<Candidate> consider(const std::filesystem::path& path);

    Selection selection_;
    std::set<std::string> excluded_;
    std::vector<Folder> stack_;  // the named paths at the bottom, then one level per folder
    std::vector<std::string> problems_;
};

}  // namespace frontend
