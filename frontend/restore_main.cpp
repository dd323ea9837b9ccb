// restore: restores files from a set of floppy disks (image files or a real drive).
#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>
#include <map>

#include "frontend/restore_run.h"

int main(int argc, char** argv) {
    frontend::RestoreOptions options;
    CLI::App app{"Restore files from a set of floppy disks made by backup.\n"
                 "Disks are floppy image files (default disk001.img, disk002.img, ...) or a real drive."};
    app.set_version_flag("--version", "restore (Quorvex) 1.05");
    app.add_option("patterns", options.patterns,
                   "Names to restore: DOS wildcards (*.TXT) or comma lists (A.TXT,B.*); default all");
    app.add_option("-d,--drive", options.drive, "Restore drive A or B")->check(CLI::IsMember({"A", "B", "a", "b"}));
    app.add_option("-t,--type", options.type, "Disk type: 360K, 1.2M, 720K, 1.44M or 2.88M");
    app.add_option("--disks", options.disk_pattern, "Image file of disk n, printf-style")->capture_default_str();
    app.add_option("--device", options.device, "A real floppy drive (for example /dev/fd0) instead of images");
    app.add_option("--password-file", options.password_file,
                   "File whose first line is the password (else $QUORVEX_PASSWORD)");
    app.add_flag("-y,--yes", options.yes, "Never wait for a key; take the safe answer to every question");
    app.add_flag("-l,--list", options.list, "Show the set's catalogue from its last disk");
    app.add_option("--to", options.to, "Folder to restore into (default: the current folder)");
    const std::map<std::string, frontend::ExistingFiles> existing{
        {"ask", frontend::ExistingFiles::Ask},
        {"overwrite", frontend::ExistingFiles::Overwrite},
        {"keep", frontend::ExistingFiles::Keep}};
    app.add_option("--existing", options.existing, "Files that exist already: ask, overwrite or keep")
        ->transform(CLI::CheckedTransformer(existing, CLI::ignore_case));
    app.add_option("--temp-dir", options.temp_dir, "Directory of the state file (default: $TMPDIR or /tmp)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : static_cast<int>(frontend::ExitStatus::Usage);
    }
    if (const auto problem = frontend::check_common_options(options.disk_pattern, options.type)) {
        std::cerr << "restore: " << *problem << '\n';
        return static_cast<int>(frontend::ExitStatus::Usage);
    }
    try {
        return static_cast<int>(frontend::run_restore(options));
    } catch (const std::exception& e) {
        std::cerr << "restore: " << e.what() << '\n';
        return static_cast<int>(frontend::ExitStatus::Cancelled);
    }
}
