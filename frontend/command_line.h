#pragma once
// The command line both programs share: the options for drive, disks and password, and the
// way main turns parsing, usage errors and failures into exit statuses.
#include <functional>
#include <string>

#include "frontend/progress.h"
#include "frontend/session.h"

namespace CLI {
class App;
}

namespace frontend {

struct CommonOptions {
    std::string drive;
    std::string type;
    std::string disk_pattern = "disk%03d.img";
    std::string device;
    std::string password_file;
    bool yes = false;
    std::string temp_dir;
    bool verbose = false; // a line per file without a terminal
    bool quiet = false;   // errors and the final summary only
    Verbosity verbosity() const {
        return quiet ? Verbosity::Quiet : verbose ? Verbosity::Verbose : Verbosity::Normal;
    }
};

void add_common_options(CLI::App& app, CommonOptions& options, const char* drive_help);

// Every option of each program, the shared ones included. No option takes more than one
// value per use, so none can take a following path as its value: lists are given by
// repeating the option or as comma lists.
struct BackupOptions;
struct RestoreOptions;
void add_backup_options(CLI::App& app, BackupOptions& options);
void add_restore_options(CLI::App& app, RestoreOptions& options);

// Parses, checks the shared options and runs; a usage error is 2, an escaped failure 3.
int run_main(CLI::App& app, int argc, char** argv, const char* program,
             const CommonOptions& options, const std::function<ExitStatus()>& run);

} // namespace frontend
