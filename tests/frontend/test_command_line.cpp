// The options of both programs as the parser reads them: no option may take a path that
// follows it as a value of its own.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include "frontend/backup_run.h"
#include "frontend/command_line.h"
#include "frontend/restore_run.h"

namespace {

using Args = std::vector<std::string>;

// The options a program's parser leaves after reading args the way main does.
template <class Options> Options parsed(void (*add_options)(CLI::App&, Options&), Args args) {
    // The App keeps references into options, so both live in this scope until the parse is over,
    // and the filled struct is returned by value.
    CLI::App app;
    Options options;
    add_options(app, options);
    // CLI11 takes argv[0] as the program's name and reads options from argv[1] on. The insert has
    // to come before the pointers are gathered, since it moves the strings that they point into.
    args.insert(args.begin(), "program");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    app.parse(static_cast<int>(argv.size()), argv.data());
    return options;
}

void expect_single_valued(CLI::App& app) {
    for (const CLI::Option* option : app.get_options()) {
        // Positionals are meant to gather many values, so the limit applies to named options
        // alone.
        if (option->get_positional()) continue;
        SCOPED_TRACE(option->get_name());
        // A flag expects 0 items and an ordinary option 1; a list option left at CLI11's default
        // has a far higher maximum and fails here.
        EXPECT_LE(option->get_items_expected_max(), 1);
        // With extra arguments allowed, a list option would go on taking the words after its first
        // value, paths included.
        EXPECT_FALSE(option->get_allow_extra_args());
    }
}

// Checks the settings of every registered option, so one added later is covered without a parse
// case of its own.
TEST(CommandLine, NoOptionTakesMoreThanOneValuePerUse) {
    {
        CLI::App app;
        frontend::BackupOptions options;
        frontend::add_backup_options(app, options);
        expect_single_valued(app);
    }
    {
        CLI::App app;
        frontend::RestoreOptions options;
        frontend::add_restore_options(app, options);
        expect_single_valued(app);
    }
}

TEST(CommandLine, BackupPathsStayPathsAfterEveryValueOption) {
    const struct {
        Args args;
        Args paths, rle_for;
    } cases[] = {
        {{"--rle-for", "*.BMP", "docs", "proj"}, {"docs", "proj"}, {"*.BMP"}},
        {{"--rle-for", "*.BMP,*.PCX", "docs"}, {"docs"}, {"*.BMP", "*.PCX"}},
        {{"--rle-for", "*.BMP", "docs", "--rle-for", "*.PCX", "proj"},
         {"docs", "proj"},
         {"*.BMP", "*.PCX"}},
        {{"docs", "--rle-for=*.BMP", "proj"}, {"docs", "proj"}, {"*.BMP"}},
        {{"--since", "19900101", "--until", "20001231", "--log", "x.ktl", "a", "b"},
         {"a", "b"},
         {}},
        {{"--set-name", "S", "--min-saving", "9", "--method", "rle", "--overwrite", "2", "a", "b"},
         {"a", "b"},
         {}},
        {{"-d", "A", "-t", "720K", "--disks", "d%d.img", "--temp-dir", "/tmp", "a", "b"},
         {"a", "b"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        frontend::BackupOptions options;
        // A parse error ends the test here, so the comparisons below never run on default options.
        ASSERT_NO_THROW(options = parsed(frontend::add_backup_options, c.args));
        EXPECT_EQ(options.paths, c.paths);
        // Values add up across uses and split at commas: "*.BMP,*.PCX" in one use gives the same
        // two entries as two uses. A greedy option would put docs here and leave it out of paths.
        EXPECT_EQ(options.rle_for, c.rle_for);
    }
}

TEST(CommandLine, DatesAreTakenInBothForms) {
    const struct {
        Args args;
        std::string since, until;
    } cases[] = {
        {{"--since", "2024-02-29", "a"}, "20240229", "29991231"},
        {{"--since", "19900101", "--until", "2000-12-31", "a"}, "19900101", "20001231"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        frontend::BackupOptions options;
        ASSERT_NO_THROW(options = parsed(frontend::add_backup_options, c.args));
        // The stored form has no hyphens: 2024-02-29 becomes 20240229.
        EXPECT_EQ(options.begin_date, c.since);
        // The first case gives no --until, so it expects the default end, 29991231.
        EXPECT_EQ(options.end_date, c.until);
    }
}

// A path option given an empty value names nothing: a usage error, not a run that fails later.
TEST(CommandLine, AnEmptyPathIsRefused) {
    for (const char* option : {"--disks", "--device", "--password-file", "--temp-dir", "--to"}) {
        SCOPED_TRACE(option);
        EXPECT_THROW(parsed(frontend::add_restore_options, {option, ""}), CLI::ValidationError);
        // The same option with a non-empty value must parse, which ties the refusal to the empty
        // string.
        EXPECT_NO_THROW(parsed(frontend::add_restore_options, {option, "x"}));
    }
    EXPECT_THROW(parsed(frontend::add_backup_options, {"--log", "", "a"}), CLI::ValidationError);
}

TEST(CommandLine, RestorePatternsStayPatternsAfterEveryValueOption) {
    const struct {
        Args args;
        Args patterns;
    } cases[] = {
        {{"--to", "/tmp/back", "*.TXT", "A.DOC,B.*"}, {"*.TXT", "A.DOC,B.*"}},
        {{"--existing", "keep", "*.TXT", "*.DOC"}, {"*.TXT", "*.DOC"}},
        {{"--password-file", "p", "-t", "1.44M", "X.TXT", "Y.TXT"}, {"X.TXT", "Y.TXT"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        frontend::RestoreOptions options;
        ASSERT_NO_THROW(options = parsed(frontend::add_restore_options, c.args));
        // Unlike --rle-for, a pattern is not split at commas here: "A.DOC,B.*" stays one entry.
        EXPECT_EQ(options.patterns, c.patterns);
    }
}

} // namespace
