// backup: saves files and folders to a set of floppy disks (image files or a real drive).
#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>

#include "frontend/backup_run.h"

int main(int argc, char** argv) {
    frontend::BackupOptions options;
    CLI::App app{"Back up files and folders to a set of floppy disks.\n"
                 "Disks are floppy image files (default disk001.img, disk002.img, ...) or a real drive."};
    app.set_version_flag("--version", "backup (Quorvex) 1.05");
    app.add_option("paths", options.paths, "Files and folders to back up (folders recursively)")
        ->required();
    app.add_option("-d,--drive", options.drive, "Backup drive A or B")->check(CLI::IsMember({"A", "B", "a", "b"}));
    app.add_option("-t,--type", options.type, "Disk type: 360K, 1.2M, 720K, 1.44M or 2.88M");
    app.add_option("--disks", options.disk_pattern, "Image file of disk n, printf-style")
        ->capture_default_str();
    app.add_option("--device", options.device, "A real floppy drive (for example /dev/fd0) instead of images");
    app.add_option("--password-file", options.password_file,
                   "File whose first line is the password (else $QUORVEX_PASSWORD)");
    app.add_flag("-y,--yes", options.yes, "Never wait for a key; take the safe answer to every question");
    app.add_option("--set-name", options.set_name, "Name of the data file on every disk (8 characters)");
    app.add_option("--compression", options.compression, "none, auto (default) or lzw")
        ->check(CLI::IsMember({"none", "auto", "lzw"}));
    app.add_option("--method", options.method, "Force one method: store, lzw or rle")
        ->check(CLI::IsMember({"store", "lzw", "rle"}));
    app.add_option("--rle-for", options.rle_for,
                   "Try the run-length method for these names (DOS wildcards, e.g. *.BMP)");
    app.add_option("--min-saving", options.min_saving, "Least saving in percent for a file to be compressed")
        ->check(CLI::Range(0, 255));
    app.add_flag("--encrypt", options.encrypt, "Encipher the file data under the password");
    app.add_flag("--no-verify", options.no_verify, "Do not verify tracks after writing them");
    app.add_flag("--no-crc", options.no_crc, "Do not store CRCs of the files");
    app.add_flag("--always-format", options.always_format, "Format every disk, even formatted ones");
    app.add_option("--overwrite", options.overwrite,
                   "Disks with old data: 0 never look, 1 reuse our own disks (default), 2 always ask")
        ->check(CLI::Range(0, 2));
    app.add_flag("--overwrite-disks", options.overwrite_disks,
                 "Answer yes when a disk contains data (without it, --yes answers no)");
    app.add_flag("--incremental", options.incremental, "Only files whose archive bit is set");
    app.add_flag("--reset-archive", options.reset_archive, "Clear the archive bit of every saved file");
    app.add_option("--since", options.begin_date, "Only files last written on or after YYYYMMDD");
    app.add_option("--until", options.end_date, "Only files last written on or before YYYYMMDD");
    app.add_flag("--no-empty", options.no_empty, "Leave out empty files");
    app.add_option("--log", options.log_path, "Also keep a copy of the log file here");
    app.add_option("--temp-dir", options.temp_dir, "Directory of the state file (default: $TMPDIR or /tmp)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : static_cast<int>(frontend::ExitStatus::Usage);
    }
    if (const auto problem = frontend::check_common_options(options.disk_pattern, options.type)) {
        std::cerr << "backup: " << *problem << '\n';
        return static_cast<int>(frontend::ExitStatus::Usage);
    }
    try {
        return static_cast<int>(frontend::run_backup(options));
    } catch (const std::exception& e) {
        std::cerr << "backup: " << e.what() << '\n';
        return static_cast<int>(frontend::ExitStatus::Cancelled);
    }
}
