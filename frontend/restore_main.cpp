// restore: restores files from a set of floppy disks (image files or a real drive).
#include <CLI/CLI.hpp>

#include <map>

#include "frontend/command_line.h"
#include "frontend/interruption.h"
#include "frontend/restore_run.h"

int main(int argc, char** argv) {
    const frontend::InterruptionHandlers interruptions;
    frontend::RestoreOptions options;
    CLI::App app{"Restore files from a set of floppy disks made by backup.\n"
                 "Disks are floppy image files (default disk001.img, disk002.img, ...) or a real drive."};
    app.set_version_flag("--version", "restore (Quorvex) 1.05");
    frontend::add_common_options(app, options, "Restore drive A or B");
    app.add_option("patterns", options.patterns,
                   "Names to restore: DOS wildcards (*.TXT) or comma lists (A.TXT,B.*); default all");
    app.add_flag("-l,--list", options.list, "Show the set's catalogue from its last disk");
    app.add_option("--to", options.to, "Folder to restore into (default: the current folder)");
    const std::map<std::string, frontend::ExistingFiles> existing{
        {"ask", frontend::ExistingFiles::Ask},
        {"overwrite", frontend::ExistingFiles::Overwrite},
        {"keep", frontend::ExistingFiles::Keep}};
    app.add_option("--existing", options.existing, "Files that exist already: ask, overwrite or keep")
        ->transform(CLI::CheckedTransformer(existing, CLI::ignore_case));
    return frontend::run_main(app, argc, argv, "restore", options,
                              [&] { return frontend::run_restore(options); });
}
