#include "frontend/command_line.h"

#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>
#include <map>

#include "frontend/backup_run.h"
#include "frontend/restore_run.h"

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

void add_backup_options(CLI::App& app, BackupOptions& options) {
    add_common_options(app, options, "Backup drive A or B");
    app.add_option("paths", options.paths, "Files and folders to back up (folders recursively)");
    app.add_option("--files-from", options.files_from,
                   "Also back up the paths in this file, one a line ('-': standard input, e.g. from find)");
    app.add_option("--exclude", options.excluded,
                   "Leave out files and folders this pattern matches ('*.tmp', 'cache/'); repeatable")
        ->expected(1)
        ->allow_extra_args(false)
        ->take_all();
    app.add_option("--set-name", options.set_name, "Name of the data file on every disk (8 characters)");
    app.add_option("--compression", options.compression, "none, auto (default) or lzw")
        ->check(CLI::IsMember({"none", "auto", "lzw"}));
    app.add_option("--method", options.method, "Force one method: store, lzw or rle")
        ->check(CLI::IsMember({"store", "lzw", "rle"}));
    app.add_option("--rle-for", options.rle_for,
                   "Try the run-length method for these names (DOS wildcards, e.g. *.BMP); "
                   "repeat it or give a comma list")
        ->expected(1)
        ->allow_extra_args(false)
        ->take_all()
        ->delimiter(',');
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
    app.add_flag("-L,--follow-links", options.follow_links,
                 "Follow symbolic links inside folders too (named ones are always followed)");
    app.add_option("--log", options.log_path, "Also keep a copy of the log file here");
}

void add_restore_options(CLI::App& app, RestoreOptions& options) {
    add_common_options(app, options, "Restore drive A or B");
    app.add_option("patterns", options.patterns,
                   "Files to take: shell globs of the stored names ('*.txt', 'docs/**', '/home/u/*'), "
                   "or comma lists of them; default all");
    app.add_option("--exclude", options.excluded, "Leave out the files this pattern matches (repeatable)")
        ->expected(1)
        ->allow_extra_args(false)
        ->take_all();
    app.add_flag("--dos-wildcards", options.dos_wildcards,
                 "Match the patterns against 8.3 base names by the old DOS rules");
    auto* list = app.add_flag("-l,--list", options.list, "Show the set's catalogue from its last disk");
    app.add_flag("--json", options.json, "With --list: one JSON object per file and a summary")->needs(list);
    auto* test = app.add_flag("--test", options.test,
                              "Read and check every file of the set (CRC and length), write nothing");
    auto* compare = app.add_flag("--compare", options.compare,
                                 "Compare the set with the files under --to (or /), write nothing");
    list->excludes(test)->excludes(compare);
    test->excludes(compare);
    app.add_option("--to", options.to, "Folder to restore into (default: the current folder; for --compare: /)");
    const std::map<std::string, ExistingFiles> existing{
        {"ask", ExistingFiles::Ask}, {"overwrite", ExistingFiles::Overwrite}, {"keep", ExistingFiles::Keep}};
    app.add_option("--existing", options.existing, "Files that exist already: ask, overwrite or keep")
        ->transform(CLI::CheckedTransformer(existing, CLI::ignore_case));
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
