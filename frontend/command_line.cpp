/*
 * Declares the options of the backup and restore programs and carries a command line through to an
 * exit status. The add functions bind options to fields of the caller's struct, so that struct
 * must outlive the parse, and a field whose option is absent keeps its initializer. run_main
 * parses through parse_and_run, which words the parser's exceptions plainly, checks the shared
 * options and calls the run; it then closes standard output, whose failure can still raise the
 * status. The validators check or rewrite single values during the parse, and PlainHelp lays out
 * the help.
 */
#include "frontend/command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <utility>
#include <vector>

#include "frontend/backup_run.h"
#include "frontend/restore_run.h"

#include "frontend/console.h"
#include "frontend/interruption.h"

namespace frontend {

namespace {

// Works on its own copy, so two texts can be compared without changing either. The cast to
// unsigned char is needed because toupper is undefined for a negative char, which a byte of UTF-8
// text can be.
std::string upper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A value that must be one of a few names, told in plain words; the value is taken in the
// case of the name it matches.
CLI::Validator one_of(std::vector<std::string> names) {
    // The names are captured by value because the validator lives on in its option after this
    // call. An empty result tells CLI11 the value is good; other text is the complaint. The empty
    // description keeps CLI11 from adding to the option's type name, which PlainHelp prints.
    return CLI::Validator(
        [names](std::string& value) -> std::string {
            for (const auto& name : names)
                if (upper(name) == upper(value)) {
                    value = name;
                    return {};
                }
            std::string list;
            // The separator goes in only once the list holds something: 'zip' is not one of none,
            // auto, lzw.
            for (const auto& name : names)
                list += (list.empty() ? "" : ", ") + name;
            return "'" + value + "' is not one of " + list;
        },
        "");
}

// A path: an empty one names nothing.
CLI::Validator a_path() {
    return CLI::Validator(
        [](const std::string& value) -> std::string {
            // Refusing it here makes it a usage error, told before the run has touched anything.
            return value.empty() ? "an empty value names no file or folder" : "";
        },
        "");
}

// A whole number from lowest to highest, told in plain words.
CLI::Validator number_from(int lowest, int highest) {
    return CLI::Validator(
        [lowest, highest](std::string& value) -> std::string {
            // The length is limited to 9 digits so that stoi cannot overflow an int: 999999999
            // still fits. The test for an empty value is needed because all_of holds for no
            // characters, and stoi throws on an empty text. Signs and blanks are refused with the
            // letters.
            const bool digits = !value.empty() && value.size() <= 9 &&
                                std::all_of(value.begin(), value.end(),
                                            [](char c) { return c >= '0' && c <= '9'; });
            // digits must come first: it guards both stoi calls. For 0 to 100, "100" passes and
            // "101" is refused.
            if (digits && std::stoi(value) >= lowest && std::stoi(value) <= highest) return {};
            return "'" + value + "' is not a whole number from " + std::to_string(lowest) + " to " +
                   std::to_string(highest);
        },
        "");
}

// The names of the choices of an enum option, each standing for its enumerator's number.
template <class Enum> CLI::Validator enum_names(std::vector<std::pair<std::string, Enum>> names) {
    // The matched name is replaced by its enumerator's number as text, which CLI11 then converts
    // to the enum. Only names are compared, so a number typed by the user is refused.
    return CLI::Validator(
        [names](std::string& value) -> std::string {
            for (const auto& [name, enumerator] : names)
                if (upper(name) == upper(value)) {
                    value = std::to_string(static_cast<int>(enumerator));
                    return {};
                }
            std::string list;
            for (const auto& named : names)
                list += (list.empty() ? "" : ", ") + named.first;
            return "'" + value + "' is not one of " + list;
        },
        "");
}

// A day as YYYY-MM-DD or YYYYMMDD, handed on as YYYYMMDD; a day no calendar has is refused.
CLI::Validator calendar_date() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            // The work is done on a copy; the value itself changes only once the day has proved
            // real, so the complaint quotes what was typed.
            std::string digits = value;
            // "2024-02-29" has its hyphens at 4 and 7 and becomes "20240229". "2024-2-29" has 9
            // characters, is left as it is and fails the length test below.
            if (digits.size() == 10 && digits[4] == '-' && digits[7] == '-')
                digits = digits.substr(0, 4) + digits.substr(5, 2) + digits.substr(8, 2);
            const bool well_formed =
                digits.size() == 8 && std::all_of(digits.begin(), digits.end(),
                                                  [](char c) { return c >= '0' && c <= '9'; });
            const std::string refused = "'" + value + "' is not a day (YYYY-MM-DD or YYYYMMDD)";
            // Must come before the stoi calls, which throw on text that is no number, and before
            // substr, which throws past the end of a short text.
            if (!well_formed) return refused;
            const int year = std::stoi(digits.substr(0, 4)), month = std::stoi(digits.substr(4, 2)),
                      day = std::stoi(digits.substr(6, 2));
            // 2024 is a leap year, 1900 is not (divisible by 100 but not by 400), 2000 is.
            const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
            constexpr int DaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
            // The month is tested before it indexes DaysIn, so month 0 or 13 never reads outside
            // the table. For 2024-02-29 the limit is 28 + 1, so the day passes; in 2023 it is 28
            // and the day is refused.
            if (month < 1 || month > 12 || day < 1 ||
                day > DaysIn[month - 1] + (month == 2 && leap ? 1 : 0))
                return refused;
            value = digits;
            return {};
        },
        "");
}

// Printed as the footer of both programs' help. The numbers are written by hand, so a change to
// ExitStatus must be carried over here.
constexpr const char* ExitStatusSection =
    "Exit status:\n"
    "  0  everything was saved or restored\n"
    "  1  some files failed, were skipped or were kept as they were (each is named)\n"
    "  2  usage error\n"
    "  3  the run was cancelled or could not go on\n";

// The parser's complaint in plain words. Its own texts name its internals ("Check x value in
// {ask->0,...} FAILED", "1 required TEXT missing").
std::string plain_usage_problem(const CLI::ParseError& e) {
    // The classes tested below are siblings under ParseError, so their order does not matter. The
    // wording is cut out of CLI11's own message texts, so a change of those texts in the library
    // changes what comes out here.
    const std::string what = e.what();
    // CLI11 starts these messages with the option's name and a colon: "--to: 1 required DIR
    // missing" gives "--to", told as "--to needs a value".
    const std::string option = what.substr(0, what.find(':'));
    if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr)
        return what.substr(0, what.find(' ')) + " must be given";
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
        // The unexpected arguments follow the colon, separated by blanks; only the first one
        // listed is told. With "--foo" left over the result is "unknown option '--foo'".
        std::string first = what.substr(what.find(": ") + 2);
        first = first.substr(0, first.find(' '));
        // rfind with position 0 looks at the start only, so a hyphen further on does not make an
        // argument an option.
        return (first.rfind('-', 0) == 0 ? "unknown option '" : "unexpected argument '") + first +
               "'";
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
        if (what.find("missing") != std::string::npos) return option + " needs a value";
        return option + " takes no value";
    }
    if (dynamic_cast<const CLI::ConversionError*>(&e) != nullptr)
        return "a value given is not of the kind its option takes (" + what + ")";
    // Complaints of the validators above arrive here with the option's name in front and are
    // already plain, as are those about options that exclude or need each other.
    return what;
}

// The help as a user reads it: each option with the name of its value only (defaults and the
// rules between options are said in its words, or by the usage error), every description
// wrapped in its column.
class PlainHelp : public CLI::Formatter {
  public:
    std::string make_option_opts(const CLI::Option* option) const override {
        // A type size of 0 marks a flag, which takes no value and so shows none.
        if (option->get_type_size() == 0 || option->get_type_name().empty()) return {};
        return " " + option->get_type_name();
    }
    std::string make_option(const CLI::Option* option, bool positional) const override {
        // A positional argument is shown by its type name, as "PATH...", since the user never
        // types its own name; an option shows its short and long forms and then its value.
        const std::string name =
            positional ? "  " + option->get_type_name() + "..."
                       : "  " + make_option_name(option, positional) + make_option_opts(option);
        return laid_out(name, make_option_desc(option));
    }

  private:
    static constexpr size_t LineWidth = 80;
    std::string laid_out(const std::string& name, const std::string& description) const {
        const size_t column = get_column_width();
        // at is the column reached on the current line. Starting it at LineWidth for a long name
        // makes the first word fail the width test, which forces the line break.
        std::string text = name;
        // A name too long for its column stands on a line of its own.
        size_t at = name.size() + 1 < column ? name.size() : LineWidth;
        for (size_t begin = 0; begin < description.size();) {
            size_t end = description.find(' ', begin);
            // Without this, end would stay npos and end + 1 would wrap round to 0, starting the
            // description again without end.
            if (end == std::string::npos) end = description.size();
            const std::string word = description.substr(begin, end - begin);
            // The 1 is the blank before the word. At column 74 a word of 5 letters ends exactly at
            // 80 and stays; one of 6 moves down. Words are never split.
            if (at + 1 + word.size() > LineWidth) {
                text += '\n' + std::string(column, ' ');
                at = column;
            } else {
                // Only the first word after a short name finds at before the column. With a column
                // of 30, a name of 10 characters gets 20 blanks; later words get one.
                text += std::string(at < column ? column - at : 1, ' ');
                at = std::max(at + 1, column);
            }
            text += word;
            at += word.size();
            begin = end + 1;
        }
        return text + '\n';
    }
};

} // namespace

// The defaults in the descriptions are written by hand, as PlainHelp leaves out CLI11's own.
// Changing an initializer in CommonOptions or BackupOptions means changing the words here or below
// too.
void add_common_options(CLI::App& app, CommonOptions& options, const char* drive_help) {
    app.add_option("-d,--drive", options.drive, drive_help)
        ->type_name("A|B")
        ->check(one_of({"A", "B"}));
    app.add_option("-t,--type", options.type,
                   "Disk type: 360K, 1.2M, 720K, 1.44M or 2.88M (default: the type of the first "
                   "existing image, else the drive's, 1.44M)")
        ->type_name("TYPE");
    app.add_option("--disks", options.disk_pattern,
                   "Image files of the disks: a pattern with the disk number as %d or %03d "
                   "(default disk%03d.img), one image name, or a comma list in set order")
        ->type_name("PATTERN")
        ->check(a_path());
    app.add_option("--device", options.device,
                   "A real floppy drive (for example /dev/fd0) instead of images")
        ->type_name("DEVICE")
        ->check(a_path());
    app.add_option("--password-file", options.password_file,
                   "File whose first line is the password (else $QUORVEX_PASSWORD, else asked)")
        ->type_name("FILE")
        ->check(a_path());
    app.add_flag("-y,--yes", options.yes,
                 "Never wait for a key; take the safe answer to every question");
    app.add_option("--temp-dir", options.temp_dir,
                   "Folder for the run's scratch files (default: $TMPDIR or /tmp)")
        ->type_name("DIR")
        ->check(a_path());
    // The pointer is kept only so that --quiet can exclude this flag. Given together they are a
    // usage error, so the order of the tests in verbosity() never has to settle between them.
    auto* verbose =
        app.add_flag("-v,--verbose", options.verbose,
                     "Without a terminal, also a line per file (on a terminal one line shows "
                     "where the run stands)");
    app.add_flag("-q,--quiet", options.quiet, "Show only errors, questions and the final summary")
        ->excludes(verbose);
}

void add_backup_options(CLI::App& app, BackupOptions& options) {
    add_common_options(app, options, "Backup drive A or B");
    app.add_option("paths", options.paths, "Files and folders to back up (folders recursively)")
        ->type_name("PATH");
    app.add_option(
           "--files-from", options.files_from,
           "Also back up the paths in this file, one a line ('-': standard input, e.g. from find)")
        ->type_name("FILE");
    // A vector option would by default go on taking values: in "--exclude '*.tmp' docs" it would
    // swallow docs. expected(1) and allow_extra_args(false) leave docs to the paths, and take_all
    // gathers the values of repeated uses.
    app.add_option(
           "--exclude", options.excluded,
           "Leave out files and folders this pattern matches ('*.tmp', 'cache/'); repeatable")
        ->type_name("PATTERN")
        ->expected(1)
        ->allow_extra_args(false)
        ->take_all();
    app.add_option("--set-name", options.set_name,
                   "Name of the data file on every disk (8 characters)")
        ->type_name("NAME");
    app.add_option("--compression", options.compression,
                   "How files are compressed: none, auto (a trial for each file, the default) or "
                   "lzw")
        ->type_name("none|auto|lzw")
        ->check(one_of({"none", "auto", "lzw"}));
    app.add_option("--method", options.method, "Force one method: store, lzw or rle")
        ->type_name("store|lzw|rle")
        ->check(one_of({"store", "lzw", "rle"}));
    // Limited to one value per use like --exclude, but the delimiter also splits that value:
    // "*.BMP,*.TGA" gives two entries. --exclude sets none, so a comma there stays part of the
    // pattern.
    app.add_option("--rle-for", options.rle_for,
                   "Try the run-length method for these names (DOS wildcards, e.g. *.BMP); "
                   "repeat it or give a comma list")
        ->type_name("PATTERN")
        ->expected(1)
        ->allow_extra_args(false)
        ->take_all()
        ->delimiter(',');
    app.add_option("--min-saving", options.min_saving,
                   "Store a file as it is unless compressing it saves at least this percent of its "
                   "size, 0-100 (default 5)")
        ->type_name("PERCENT")
        ->check(number_from(0, 100));
    app.add_flag("--encrypt", options.encrypt, "Encipher the file data under the password");
    app.add_flag("--no-verify", options.no_verify, "Do not verify tracks after writing them");
    app.add_flag("--verify-set", options.verify_set,
                 "After the last disk, read the whole set back and check every file");
    app.add_flag("--no-crc", options.no_crc,
                 "Do not store CRCs of the files (damage to their data then goes unseen)");
    app.add_flag("--always-format", options.always_format,
                 "Format every disk, even formatted ones");
    app.add_option("--overwrite", options.overwrite,
                   "How disks that hold data are checked: 0 write over any disk without looking, "
                   "1 write over disks of earlier backups and ask about others (default), "
                   "2 ask about every disk that holds data")
        ->type_name("0|1|2")
        ->check(number_from(0, 2));
    app.add_flag("--overwrite-disks", options.overwrite_disks,
                 "Answer yes when a disk contains data (without it, --yes answers no)");
    app.add_flag("--incremental", options.incremental, "Only files whose archive bit is set");
    app.add_flag("--reset-archive", options.reset_archive,
                 "Clear the archive bit of every saved file");
    // transform, and not check, because check runs a validator on a copy. The rewritten eight
    // digits must reach begin_date and end_date, whose defaults have the same form.
    app.add_option("--since", options.begin_date, "Only files last written on or after this day")
        ->type_name("DATE")
        ->transform(calendar_date());
    app.add_option("--until", options.end_date, "Only files last written on or before this day")
        ->type_name("DATE")
        ->transform(calendar_date());
    app.add_flag("--no-empty", options.no_empty, "Leave out empty files");
    app.add_flag("-L,--follow-links", options.follow_links,
                 "Follow symbolic links inside folders too (named ones are always followed)");
    app.add_option("--log", options.log_path, "Also keep a copy of the log file here")
        ->type_name("FILE")
        ->check(a_path());
}

void add_restore_options(CLI::App& app, RestoreOptions& options) {
    add_common_options(app, options, "Restore drive A or B");
    // No delimiter is set, so a comma list arrives in options.patterns as one unsplit text.
    app.add_option(
           "patterns", options.patterns,
           "Files to take: shell globs of the stored names ('*.txt', 'docs/**', '/home/u/*'), "
           "or comma lists of them; default all")
        ->type_name("PATTERN");
    app.add_option("--exclude", options.excluded,
                   "Leave out the files this pattern matches (repeatable)")
        ->type_name("PATTERN")
        ->expected(1)
        ->allow_extra_args(false)
        ->take_all();
    app.add_flag("--dos-wildcards", options.dos_wildcards,
                 "Match the patterns by the old DOS 8.3 rules against each base name cut to 8.3: "
                 "the first 8 characters before the last dot, blanks and dots left out, and the "
                 "first 3 after it ('*.TXT' takes longfilename1.txt)");
    auto* list =
        app.add_flag("-l,--list", options.list, "Show the set's catalogue from its last disk");
    // --json without --list is refused by the parser, so the run cannot meet that combination.
    app.add_flag("--json", options.json, "With --list: one JSON object per file and a summary")
        ->needs(list);
    auto* test =
        app.add_flag("--test", options.test,
                     "Read and check every file of the set (CRC and length), write nothing");
    auto* compare = app.add_flag("--compare", options.compare,
                                 "Compare the set with the files under --to (or /), write nothing");
    // Listing, testing and comparing shut each other out. CLI11 records an exclusion on both
    // options, so naming each of the three pairs once is enough, whatever their order on the
    // command line.
    list->excludes(test)->excludes(compare);
    test->excludes(compare);
    app.add_option("--to", options.to,
                   "Folder to restore into (default: the current folder; for --compare: /)")
        ->type_name("DIR")
        ->check(a_path());
    // transform lets the enumerator's number replace the typed name before conversion to the
    // field. The order of this list is also the order in which a refusal names the choices.
    app.add_option("--existing", options.existing,
                   "Files that exist already: ask, overwrite or keep")
        ->type_name("ask|keep|overwrite")
        ->transform(enum_names<ExistingFiles>({{"ask", ExistingFiles::Ask},
                                               {"keep", ExistingFiles::Keep},
                                               {"overwrite", ExistingFiles::Overwrite}}));
}

namespace {

// options must be the object the app's options were bound to: it is empty of the user's values
// until the parse has filled it, and is read only after that.
int parse_and_run(CLI::App& app, int argc, char** argv, const char* program,
                  const CommonOptions& options, const std::function<ExitStatus()>& run) {
    app.name(program);
    // Footer and formatter are set before the parse because --help ends the parse by an exception,
    // and the help is printed while that is handled.
    app.footer(ExitStatusSection);
    app.formatter(std::make_shared<PlainHelp>());
    try {
        // The requests for help and version are ParseErrors too in CLI11, so they are caught
        // first; otherwise --help would be reported as a usage error. exit prints the text and
        // gives status 0.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << program << ": " << plain_usage_problem(e) << '\n'
                  << "Try '" << program << " --help' for more information.\n";
        return static_cast<int>(ExitStatus::Usage);
    }
    // Covers what no single option's validator judges, such as the disk type, and still counts as
    // a usage error because the run has not begun.
    if (const auto problem = check_common_options(options.disk_pattern, options.type)) {
        std::cerr << program << ": " << shown(*problem) << '\n';
        return static_cast<int>(ExitStatus::Usage);
    }
    try {
        // A try block of its own keeps failures of the run apart from those of the parse: an
        // exception here gives the status for a run that could not go on, not the one for wrong
        // usage.
        return static_cast<int>(run());
    } catch (const std::exception& e) {
        // shown writes control characters as escapes, a newline as \n, so the message stays on one
        // line and cannot upset the terminal.
        std::cerr << program << ": " << shown(e.what()) << '\n';
        return static_cast<int>(ExitStatus::Cancelled);
    }
}

} // namespace

int run_main(CLI::App& app, int argc, char** argv, const char* program,
             const CommonOptions& options, const std::function<ExitStatus()>& run) {
    // Must be finished before standard output is closed below, as nothing can be printed there
    // afterwards. Help and usage errors come back through here as well, so their output is checked
    // too.
    int status = parse_and_run(app, argc, argv, program, options, run);
    // What did not reach standard output is a failure of the run, as a listing cut short is. A
    // reader that went away is no one's failure: the run ends quietly by its signal.
    if (const int error = finish_standard_output();
        error != 0 && !output_reader_gone() && error != EPIPE) {
        // Goes to standard error, since standard output is closed by now. The error told is the
        // first one recorded, not the latest.
        std::cerr << program << ": standard output: " << std::strerror(error) << '\n';
        // The status is only ever raised: 0 becomes 1, while a usage error or a cancelled run
        // keeps its higher number.
        status = std::max(status, static_cast<int>(ExitStatus::SomeFailed));
    }
    return status;
}

} // namespace frontend
