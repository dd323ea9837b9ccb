#pragma once
// The backup program's run: selects the files, drives the engine disk by disk and file by
// file, recovers from what can be recovered, and stores the log as the set's last file.
#include <string>
#include <vector>

#include "frontend/command_line.h"
#include "frontend/session.h"

namespace frontend {

struct BackupOptions : CommonOptions {
    std::vector<std::string> paths;
    std::vector<std::string> excluded; // shell globs of stored names, as restore takes them
    std::string files_from;            // a file of paths, one a line; "-": standard input
    std::string set_name = "QVBACKUP";
    std::string compression = "auto";
    std::string method;
    std::vector<std::string> rle_for; // names tried with method 3 (DOS wildcards)
    int min_saving = 5;
    bool encrypt = false;
    bool no_verify = false;
    bool no_crc = false;
    bool always_format = false;
    int overwrite = 1;
    bool overwrite_disks = false;
    bool incremental = false;
    bool reset_archive = false;
    std::string begin_date = "19800101";
    std::string end_date = "29991231";
    bool no_empty = false;
    bool follow_links = false;
    std::string log_path;
    bool verify_set = false; // read the whole set back once it is written
};

ExitStatus run_backup(const BackupOptions& options);

} // namespace frontend
