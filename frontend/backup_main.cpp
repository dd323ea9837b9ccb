// backup: saves files and folders to a set of floppy disks (image files or a real drive).
#include <CLI/CLI.hpp>

#include "frontend/command_line.h"
#include "frontend/interruption.h"
#include "frontend/backup_run.h"

int main(int argc, char** argv) {
    const frontend::InterruptionHandlers interruptions;
    frontend::BackupOptions options;
    CLI::App app{"Back up files and folders to a set of floppy disks.\n"
                 "Disks are floppy image files (default disk001.img, disk002.img, ...) or a real drive."};
    app.set_version_flag("--version", "backup (Quorvex) 1.05");
    frontend::add_common_options(app, options, "Backup drive A or B");
    app.add_option("paths", options.paths, "Files and folders to back up (folders recursively)")
        ->required();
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
    return frontend::run_main(app, argc, argv, "backup", options,
                              [&] { return frontend::run_backup(options); });
}
