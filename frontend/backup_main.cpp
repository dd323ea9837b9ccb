// backup: saves files and folders to a set of floppy disks (image files or a real drive).
#include <CLI/CLI.hpp>

#include <iostream>

#include "frontend/backup_run.h"
#include "frontend/command_line.h"
#include "frontend/interruption.h"
#include "frontend/path_list.h"

// Gathers the command line and the --files-from list into one BackupOptions and passes it to
// run_backup, whose exit status becomes the result; unusable input ends as a usage error before a
// disk is chosen.
int main(int argc, char** argv) {
    const frontend::InterruptionHandlers interruptions;
    frontend::BackupOptions options;
    CLI::App app{
        "Back up files and folders to a set of floppy disks.\n"
        "Disks are floppy image files (default disk001.img, disk002.img, ...) or a real drive."};
    app.set_version_flag("--version", "backup (Quorvex) " QV_VERSION);
    frontend::add_backup_options(app, options);
    return frontend::run_main(app, argc, argv, "backup", options, [&] {
        if (auto failure = frontend::add_paths_from(options.files_from, options.paths)) {
            std::cerr << "backup: " << *failure << '\n';
            return frontend::ExitStatus::Usage;
        }
        // Tested only after the list was added, so --files-from alone is enough. Without this test
        // run_backup would compare 0 unreachable paths with 0 named ones and end as SomeFailed,
        // not Usage.
        if (options.paths.empty()) {
            std::cerr << "backup: name the files and folders to back up, or give --files-from\n";
            return frontend::ExitStatus::Usage;
        }
        // The run keeps a reference to options, not a copy, so options must outlive this call.
        return frontend::run_backup(options);
    });
}
