#pragma once
// restore --compare: each file of the set, read back into a scratch file, is held against the
// file it would restore over (content, size, time of last write to the set's two seconds, the
// read-only, hidden and system attributes); files missing on disk, and files in the set's
// folders that the set does not hold, are named too. Nothing under the target is written.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "frontend/console.h"

namespace frontend {

// What a set holds of one file, as its record gives it.
struct StoredFile {
    std::string name;
    uint32_t size = 0;
    uint16_t dos_date = 0, dos_time = 0;
    uint8_t attributes = 0;
};
// The record just read (KT_FILEDTA and KTFILENAME).
StoredFile stored_file_of_record();

class SetComparison {
  public:
    SetComparison(std::string host_root, Console& console)
        : root_(std::move(host_root)), console_(console) {}
    // The host path a stored name restores to; empty when it could lead outside the root.
    std::string host_path_of(const std::string& stored_name) const;
    // Compares the data read back into `read_back` (a host file) with the file on disk.
    void compare(const StoredFile& stored, const std::string& read_back);
    // A file of the set that could not be read back.
    void unreadable(const std::string& stored_name, const std::string& reason);
    // Names the files in the set's folders that the set does not hold and that `selected`
    // takes by their host paths (those a selection leaves out are no difference); call once at
    // the end.
    void name_files_missing_from_set(const std::function<bool(const std::string&)>& selected);
    int differing() const { return differing_; }
    int same() const { return same_; }
    std::string summary() const;

  private:
    void differs(const std::string& host_path, const std::string& how);
    std::string root_;
    Console& console_;
    std::set<std::string> stored_hosts_; // host paths of the files the set holds
    int differing_ = 0;
    int same_ = 0;
};

} // namespace frontend
