#pragma once
// Chooses the files a backup saves: walks the named files and folders on the host, in name
// order, and applies the selection settings. The walk is lazy, so memory stays flat however
// many files a run saves: only the folders on the current path are held.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "frontend/name_patterns.h"

namespace frontend {

struct Selection {
    // YYYYMMDD, inclusive, judged by the file's own time (a file before 1980 is stored with
    // the first DOS date but is still of its year); empty: no bound.
    std::string begin_date;
    std::string end_date;
    bool incremental = false; // only files with the archive bit
    bool include_empty = true;
    bool follow_links = false; // links inside folders too, not only the named ones
    FileChoice choice;         // the --exclude patterns
};

struct Candidate {
    std::string host_path; // absolute
    std::string dos_name;  // the stored name
};

// An entry the walk met and cannot save, with the reason.
struct Unsaved {
    std::string host_path;
    std::string reason;
};

// The reason an entry the host refuses to read is not saved ("cannot be read: Permission denied").
std::string cannot_be_read(int error_number);

// A path made absolute as the host reads it: each ".." leaves the folder the path has reached
// so far, through any link on the way, as for every other program, not the folder its letters
// name. The rest is kept as written, so that a link named last is itself what is named.
std::filesystem::path host_absolute(const std::string& path);

// Longest stored name: the record's name field holds 131 bytes with the terminating zero.
constexpr size_t MaxStoredName = 130;
// Sizes are 32-bit in a set.
constexpr uint64_t LargestStoredSize = 0xFFFFFFFFu;

class FileWalk {
  public:
    // Excluded host paths are the set's own: a file of them is left out, a folder not entered.
    FileWalk(const std::vector<std::string>& paths, Selection selection,
             const std::vector<std::string>& excluded_host_paths);

    // The next selected file, or nothing at the end of the walk.
    std::optional<Candidate> next();
    // Entries met so far that are not saved, each once.
    std::vector<Unsaved> take_unsaved();
    // Folders met that hold nothing at all: a set holds files only, so they are not kept.
    const std::vector<std::string>& empty_folders() const { return empty_folders_; }
    // The set's own files (its disk images, its log, the run's scratch folder) met in the
    // folders saved: left out.
    const std::vector<std::string>& own_files_left_out() const { return own_files_left_out_; }
    // Selected files last written before the first date DOS can store; the set gives them
    // that date.
    size_t dated_before_dos() const { return dated_before_dos_; }
    // Those last written after the last date DOS can store, which the set gives instead.
    size_t dated_after_dos() const { return dated_after_dos_; }

  private:
    struct Entry {
        std::filesystem::path path;
        bool regular = false; // so the folder's listing says: opened before any other look
        bool operator<(const Entry& other) const { return path < other.path; }
    };
    struct Folder {
        std::vector<Entry> entries;
        size_t next = 0;
        size_t ahead = 0; // the next entry to be opened ahead
        dev_t device = 0; // the folder itself, to notice a link back into it
        ino_t inode = 0;
    };
    std::optional<Candidate> consider(const Entry& entry);
    void open_ahead(Folder& folder);
    std::optional<Candidate> select(const std::filesystem::path& path, struct stat& info);
    void enter_folder(const std::filesystem::path& path, const struct stat& info);
    bool on_current_path(const struct stat& info) const;
    void not_saved(const std::filesystem::path& path, std::string reason);

    Selection selection_;
    std::set<std::string> excluded_;
    std::vector<Folder> stack_; // the named paths at the bottom, then one level per folder
    std::vector<Unsaved> unsaved_;
    std::vector<std::string> empty_folders_;
    std::vector<std::string> own_files_left_out_;
    size_t dated_before_dos_ = 0;
    size_t dated_after_dos_ = 0;
};

} // namespace frontend
