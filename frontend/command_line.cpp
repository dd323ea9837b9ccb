#include "frontend/command_line.h"

#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>

namespace frontend {

void add_common_options(CLI::App& app, CommonOptions& options, const char* drive_help) {
    app.add_option("-d,--drive", options.drive, drive_help)
        ->check(CLI::IsMember({"A", "B", "a", "b"}));
    app.add_option("-t,--type", options.type, "Disk type: 360K, 1.2M, 720K, 1.44M or 2.88M");
    app.add_option("--disks", options.disk_pattern, "Image file of disk n, printf-style")
        ->capture_default_str();
    app.add_option("--device", options.device,
                   "A real floppy drive (for example /dev/fd0) instead of images");
    app.add_option("--password-file", options.password_file,
                   "File whose first line is the password (else $QUORVEX_PASSWORD)");
    app.add_flag("-y,--yes", options.yes,
                 "Never wait for a key; take the safe answer to every question");
    app.add_option("--temp-dir", options.temp_dir,
                   "Directory of the state file (default: $TMPDIR or /tmp)");
}

int run_main(CLI::App& app, int argc, char** argv, const char* program,
             const CommonOptions& options, const std::function<ExitStatus()>& run) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : static_cast<int>(ExitStatus::Usage);
    }
    if (const auto problem = check_common_options(options.disk_pattern, options.type)) {
        std::cerr << program << ": " << *problem << '\n';
        return static_cast<int>(ExitStatus::Usage);
    }
    try {
        return static_cast<int>(run());
    } catch (const std::exception& e) {
        std::cerr << program << ": " << e.what() << '\n';
        return static_cast<int>(ExitStatus::Cancelled);
    }
}

}  // namespace frontend
