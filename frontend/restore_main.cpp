// restore: restores files from a set of floppy disks (image files or a real drive).
#include <CLI/CLI.hpp>

#include "frontend/command_line.h"
#include "frontend/interruption.h"
#include "frontend/restore_run.h"

int main(int argc, char** argv) {
    const frontend::InterruptionHandlers interruptions;
    frontend::RestoreOptions options;
    CLI::App app{
        "Restore files from a set of floppy disks made by backup.\n"
        "Disks are floppy image files (default disk001.img, disk002.img, ...) or a real drive."};
    app.set_version_flag("--version", "restore (Quorvex) " QV_VERSION);
    frontend::add_restore_options(app, options);
    return frontend::run_main(app, argc, argv, "restore", options, [&] {
        // A set is compared with the files where it was made.
        if (options.compare && app.count("--to") == 0) options.to = "/";
        return frontend::run_restore(options);
    });
}
