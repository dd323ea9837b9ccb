// What the programs say, as a user reads it: each message once, on the right stream, with the
// program's name on the error output, naming the thing it is about.
#include <gtest/gtest.h>

#include <sstream>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/frontend/program_fixture.h"

namespace {

namespace fs = std::filesystem;
using qvtest::count_of;
using qvtest::program_path;
using qvtest::Programs;
using qvtest::run_program;

// Usage errors: the program's name, a plain text, a pointer to --help, and exit status 2.
TEST_F(Programs, UsageErrorsArePlainAndNameTheProgram) {
    const struct {
        const char* program;
        std::vector<std::string> args;
        const char* said;
    } cases[] = {
        {"backup",
         {"--yes"},
         "backup: name the files and folders to back up, or give --files-from\n"},
        {"backup", {"--existing", "x", "src"}, "backup: unknown option '--existing'\n"},
        {"restore",
         {"--existing", "x"},
         "restore: --existing: 'x' is not one of ask, keep, overwrite\n"},
        {"backup",
         {"--overwrite", "5", "src"},
         "backup: --overwrite: '5' is not a whole number from 0 to 2\n"},
        {"backup", {"-d", "C", "src"}, "backup: --drive: 'C' is not one of A, B\n"},
        {"backup",
         {"--method", "zip", "src"},
         "backup: --method: 'zip' is not one of store, lzw, rle\n"},
        {"restore", {"--to"}, "restore: --to needs a value\n"},
        {"restore", {"--no-such-flag"}, "restore: unknown option '--no-such-flag'\n"},
        {"backup",
         {"--disks", "disk%s.img", "src"},
         "backup: disk pattern 'disk%s.img' must hold exactly one %d"},
        {"restore", {"-t", "1.4M"}, "restore: unknown disk type '1.4M'"},
        {"backup",
         {"--since", "2023-02-29", "src"},
         "backup: --since: '2023-02-29' is not a day (YYYY-MM-DD or YYYYMMDD)\n"},
        {"backup",
         {"--until", "20231301", "src"},
         "backup: --until: '20231301' is not a day (YYYY-MM-DD or YYYYMMDD)\n"},
        {"backup", {"--since", "2023-1-1", "src"}, "backup: --since: '2023-1-1' is not a day"},
        {"backup",
         {"--min-saving", "101", "src"},
         "backup: --min-saving: '101' is not a whole number from 0 to 100\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> argv{program_path(c.program)};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = run_program(argv);
        EXPECT_EQ(r.exit_status, 2) << r.output;
        EXPECT_EQ(r.output.rfind(c.said, 0), 0u) << r.output;
        for (const char* raw : {"is required", "FAILED", "->", "Run with --help", "TEXT", "INT"})
            EXPECT_EQ(r.output.find(raw), std::string::npos) << r.output;
    }
}

// --help tells a user what to give, in words, with the exit statuses; no parser internals.
TEST_F(Programs, HelpShowsNoInternals) {
    for (const char* program : {"backup", "restore"}) {
        SCOPED_TRACE(program);
        const auto help = run_program({program_path(program), "--help"});
        EXPECT_EQ(help.exit_status, 0);
        EXPECT_EQ(help.output.rfind(
                      std::string(program) == "backup" ? "Back up files" : "Restore files", 0),
                  0u);
        EXPECT_NE(help.output.find("Usage: " + std::string(program) + " [OPTIONS]"),
                  std::string::npos)
            << help.output;
        EXPECT_NE(help.output.find("Exit status:\n  0  "), std::string::npos) << help.output;
        EXPECT_NE(help.output.find("  3  the run was cancelled"), std::string::npos) << help.output;
        EXPECT_NE(help.output.find("(default: the type of the first existing image"),
                  std::string::npos);
        for (const char* internal :
             {"{", "->", " TEXT", " INT", "ENUM", "[0 - ", "Excludes:", "Needs:", "=disk"})
            EXPECT_EQ(help.output.find(internal), std::string::npos) << internal << "\n"
                                                                     << help.output;
        // Every option's description begins in one column, and its lines wrap within 80
        // columns; a name too long for the column stands alone above its description.
        constexpr size_t Column = 30;
        std::istringstream lines(help.output.substr(help.output.find("Options:\n")));
        std::string line;
        while (std::getline(lines, line) && !line.empty()) {
            if (line.rfind("  ", 0) != 0) continue;
            SCOPED_TRACE(line);
            EXPECT_LE(line.size(), 80u);
            const bool in_column = line.size() > Column && line.compare(Column - 2, 2, "  ") == 0 &&
                                   line[Column] != ' ';
            const bool name_alone = line.find("  ", 2) == std::string::npos;
            EXPECT_TRUE(in_column || name_alone);
        }
    }
    const auto restore_help = run_program({program_path("restore"), "--help"});
    EXPECT_NE(restore_help.output.find("--existing ask|keep|overwrite"), std::string::npos)
        << restore_help.output;
}

// A disk image that cannot be made is named once, with the host's reason for its folder.
TEST_F(Programs, AnImageThatCannotBeMadeIsNamedOnceWithItsReason) {
    write_file(source() / "a.txt", "a\n");
    const fs::path missing_folder = root_ / "no-such-folder" / "disk%03d.img";
    const auto r = run_program({program_path("backup"), "--yes", "-t", "720K", "--disks",
                                missing_folder.string(), source().string()});
    EXPECT_EQ(r.exit_status, 3) << r.output;
    const std::string image = (root_ / "no-such-folder" / "disk001.img").string();
    EXPECT_EQ(count_of(r.output, image), 1u) << r.output;
    EXPECT_NE(
        r.output.find("backup: cannot open disk image '" + image + "': No such file or directory"),
        std::string::npos)
        << r.output;
}

// Each error path: one message on the error output, naming the disk image or file it is
// about, and no second error after it.
TEST_F(Programs, EveryErrorNamesItsObjectOnce) {
    write_file(source() / "a.txt", "a\n");
    ASSERT_EQ(backup({source().string()}).exit_status, 0);
    write_file(root_ / "not-a-folder", "x");
    write_file(root_ / "stranger.img", std::string(5000, 'q'));
    ASSERT_EQ(std::system(
                  ("mkfs.fat -C " + (root_ / "fat.img").string() + " 720 >/dev/null 2>&1").c_str()),
              0);
    const std::string image = disk(1).string();
    const struct {
        const char* program;
        std::vector<std::string> args;
        std::string object, said;
        int exit_status;
    } cases[] = {
        {"restore",
         {"-t", "1.44M", "--disks", disks(), "--list"},
         image,
         "restore: '" + image + "' holds a 720K disk, not 1.44M; give -t 720K or leave -t out\n",
         2},
        {"restore",
         {"-t", "720K", "--disks", (root_ / "fat.img").string(), "--list"},
         (root_ / "fat.img").string(),
         "restore: disk image '" + (root_ / "fat.img").string() +
             "': This is not a Quorvex disk.\n",
         3},
        {"restore",
         {"-t", "720K", "--disks", disks(), "--to", (root_ / "not-a-folder").string()},
         (root_ / "not-a-folder").string(),
         "restore: cannot restore into '" + (root_ / "not-a-folder").string() +
             "': Not a directory\n",
         1},
        {"restore",
         {"-t", "720K", "--disks", (root_ / "none%03d.img").string()},
         (root_ / "none%03d.img").string(),
         "restore: no disk image matches '" + (root_ / "none%03d.img").string() + "'\n",
         3},
        {"backup",
         {"-t", "720K", "--disks", (root_ / "stranger.img").string(), source().string()},
         (root_ / "stranger.img").string(),
         "backup: '" + (root_ / "stranger.img").string() + "' is not a disk image",
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> argv{program_path(c.program), "--yes"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = run_program(argv);
        EXPECT_EQ(r.exit_status, c.exit_status) << r.output;
        EXPECT_NE(r.output.find(c.said), std::string::npos) << r.output;
        EXPECT_EQ(count_of(r.output, c.object), 1u) << r.output;
        EXPECT_EQ(count_of(r.output, std::string(c.program) + ": "), 1u) << r.output;
    }
}

// Exit statuses: 0 all done (files kept because --existing keep said so included), 1 some
// files not done or the log's copy not written, 2 a usage error, 3 the run could not go on.
TEST_F(Programs, ExitStatusesFollowTheirMeaning) {
    write_file(source() / "a.txt", "a\n");
    const std::string no_file = (root_ / "no-such-password-file").string();
    const struct {
        const char* program;
        std::vector<std::string> args;
        int exit_status;
        const char* said;
    } cases[] = {
        {"backup", {"--password-file", no_file, source().string()}, 2, "cannot read password file"},
        {"backup", {"--encrypt", source().string()}, 2, "--encrypt needs a password"},
        {"backup",
         {"--log", (root_ / "no-such-folder" / "x.ktl").string(), source().string()},
         1,
         "backup: cannot copy the log to"},
        {"backup", {source().string()}, 0, "1 file saved on 1 disk."},
        {"restore", {"--to", target().string()}, 0, "1 file restored."},
        {"restore",
         {"--to", target().string(), "--existing", "keep"},
         0,
         "0 files restored, 1 kept as they were."},
        {"restore", {"--to", target().string()}, 1, "0 files restored, 1 kept as they were."},
        {"restore",
         {"--password-file", no_file, "--to", target().string()},
         2,
         "cannot read password file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> argv{
            program_path(c.program), "--yes", "-d", "A", "-t", "720K", "--disks", disks()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = run_program(argv);
        EXPECT_EQ(r.exit_status, c.exit_status) << r.output;
        EXPECT_NE(r.output.find(c.said), std::string::npos) << r.output;
    }
}

// The log's copy replaces an earlier log or an empty file only: one of the set's own images,
// a file of the user's or a link there is refused before any disk is touched.
TEST_F(Programs, TheLogsCopyNeverReplacesAnImageOrAFileOfTheUsers) {
    write_file(source() / "a.txt", "a\n");
    const fs::path kept = root_ / "keep.txt", earlier = root_ / "earlier.ktl";
    write_file(kept, "precious\n");
    fs::create_symlink(kept, root_ / "link.ktl");
    const struct {
        fs::path log;
        int exit_status;
        const char* said;
    } cases[] = {
        {disk(1), 2, "names a disk image of this set"},
        {disk(2), 2, "names a disk image of this set"},
        {kept, 2, "exists and is not a backup log; it is not replaced"},
        {root_ / "link.ktl", 2, "is not a regular file; it is not replaced"},
        {earlier, 0, "1 file saved on 1 disk."}, // made here, then replaced by the next case
        {earlier, 0, "1 file saved on 1 disk."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log.string());
        fs::remove_all(root_ / "disks");
        fs::create_directories(root_ / "disks");
        const auto r = backup({"--log", c.log.string(), source().string()});
        EXPECT_EQ(r.exit_status, c.exit_status) << r.output;
        EXPECT_NE(r.output.find(c.said), std::string::npos) << r.output;
        EXPECT_EQ(read_file(kept), "precious\n");
        EXPECT_EQ(fs::exists(disk(1)), c.exit_status == 0);
    }
    EXPECT_EQ(read_file(earlier).rfind("C Quorvex v", 0), 0u);
}

// A run given only paths that cannot be reached (a typing error) writes no disk: the set in
// the folder keeps its disk 1.
TEST_F(Programs, NothingToSaveLeavesTheDisksAlone) {
    write_file(source() / "a.txt", "a\n");
    ASSERT_EQ(backup({source().string()}).exit_status, 0);
    const std::string before = read_file(disk(1));
    const auto r = backup({(root_ / "sourse").string(), (root_ / "typo").string()});
    EXPECT_EQ(r.exit_status, 1) << r.output;
    EXPECT_NE(r.output.find("sourse: cannot be read: No such file or directory"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("nothing to save; no disk was written"), std::string::npos) << r.output;
    EXPECT_TRUE(read_file(disk(1)) == before);
    EXPECT_EQ(restore({"--to", target().string()}).exit_status, 0);
    EXPECT_EQ(read_file(restored_of(source() / "a.txt")), "a\n");
}

// On a terminal a wrong password is said to be wrong and asked for again, three times at most;
// an empty answer or the end of input ends the run. Without a terminal the run says how to
// give the password.
TEST_F(Programs, PasswordsAreAskedForAgainOnATerminal) {
    write_file(source() / "secret.txt", "secret\n");
    write_file(root_ / "pw", "right-one\n");
    ASSERT_EQ(backup({"--encrypt", "--password-file", (root_ / "pw").string(), source().string()})
                  .exit_status,
              0);
    const std::string wrong = "The wrong password was specified for the backup set";
    using qvtest::EndOfInput;
    const struct {
        const char* what;
        std::vector<std::string> answers;
        int exit_status;
        size_t wrong_said;
    } cases[] = {
        {"right at the second try", {"nope", "right-one"}, 0, 1},
        {"three wrong answers", {"a", "b", "c"}, 3, 3},
        {"an empty answer", {"a", ""}, 3, 1},
        {"end of input", {EndOfInput}, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(target());
        std::vector<qvtest::PromptAnswer> script;
        for (const auto& answer : c.answers)
            script.push_back({"Password: ", answer});
        const auto r = qvtest::run_interactive({program_path("restore"), "-d", "A", "-t", "720K",
                                                "--disks", disks(), "--to", target().string()},
                                               script);
        EXPECT_EQ(r.exit_status, c.exit_status) << r.output;
        EXPECT_EQ(count_of(r.output, wrong), c.wrong_said) << r.output;
        EXPECT_EQ(count_of(r.output, "Password: "), c.answers.size()) << r.output;
        EXPECT_EQ(r.output.find("right-one"), std::string::npos);
    }
    const auto missing = restore({"--to", target().string()});
    EXPECT_EQ(missing.exit_status, 3) << missing.output;
    EXPECT_NE(missing.output.find(
                  "needs its password: give it with --password-file FILE or in QUORVEX_PASSWORD"),
              std::string::npos)
        << missing.output;
    EXPECT_EQ(missing.output.find(wrong), std::string::npos) << missing.output;
}

// A password a backup only guards with, and one longer than what counts, are warned about.
TEST_F(Programs, PasswordWarnings) {
    write_file(source() / "a.txt", "a\n");
    const struct {
        const char* password;
        bool encrypt;
        const char* warning;
    } cases[] = {
        {"short", false, "backup: warning: without --encrypt the files are stored unenciphered"},
        {"fifteen-letters", true, "backup: warning: the password is longer than 14 characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        std::vector<std::string> argv{
            program_path("backup"), "--yes", "-t", "720K", "--disks", disks(), source().string()};
        if (c.encrypt) argv.push_back("--encrypt");
        const auto r = run_program(argv, {{"QUORVEX_PASSWORD", c.password}});
        EXPECT_EQ(r.exit_status, 0) << r.output;
        EXPECT_EQ(count_of(r.output, c.warning), 1u) << r.output;
    }
}

} // namespace
