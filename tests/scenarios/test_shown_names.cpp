// Names that carry control bytes or escape sequences reach the terminal written out, as
// `ls -b` writes them, whichever message shows them: backing up, listing the set, restoring,
// and naming a file that cannot be restored.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/scenarios/program_sets.h"
#include "tests/support/program_runner.h"

namespace {

namespace fs = std::filesystem;
using qvtest::program_path;
using qvtest::run_program;

TEST(ShownNames, ControlBytesInNamesReachNoTerminalRaw) {
    const fs::path root = fs::temp_directory_path() / ("qv-shown-" + std::to_string(::getpid()));
    fs::remove_all(root);
    // A name that would clear the screen and retitle the terminal, with a tab, a newline and
    // a byte that is no UTF-8; and one plain UTF-8 name that stays as it is.
    const std::string evil = "a\033[2J\033]0;owned\007\tb\nc\x9b"
                             "d.txt";
    const std::string fine = "caf\xc3\xa9.txt";
    qvtest::write_file(root / "tree" / evil, "bytes of the evil name\n");
    qvtest::write_file(root / "tree" / fine, "plain\n");
    const std::string disks = (root / "disk%03d.img").string();
    const std::vector<std::string> common{"--yes", "-d", "A", "-t", "1.44M", "--disks", disks};
    auto with = [&](const char* program, std::vector<std::string> extra) {
        std::vector<std::string> argv{program_path(program)};
        argv.insert(argv.end(), common.begin(), common.end());
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run_program(argv);
    };
    const std::string written = "a\\033[2J\\033]0;owned\\a\\tb\\nc\\233d.txt";
    const auto expect_escaped = [&](const qvtest::ProgramResult& run) {
        EXPECT_EQ(run.output.find('\033'), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find('\007'), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("\x9b"), std::string::npos) << run.output;
    };

    const auto saved = with("backup", {(root / "tree").string()});
    ASSERT_EQ(saved.exit_status, 0) << saved.output;
    expect_escaped(saved);

    const auto listed = with("restore", {"--list"});
    EXPECT_EQ(listed.exit_status, 0) << listed.output;
    expect_escaped(listed);
    EXPECT_NE(listed.output.find(fine), std::string::npos) << listed.output;

    const auto restored = with("restore", {"--to", (root / "out").string()});
    EXPECT_EQ(restored.exit_status, 0) << restored.output;
    expect_escaped(restored);
    EXPECT_EQ(qvtest::read_file(root / "out" / fs::relative(root / "tree" / evil, "/")),
              "bytes of the evil name\n");

    // Kept as it was: a folder stands where the file belongs, and the refusal names it.
    fs::remove_all(root / "out");
    fs::create_directories(root / "out" / fs::relative(root / "tree" / evil, "/"));
    const auto refused = with("restore", {"--to", (root / "out").string()});
    EXPECT_EQ(refused.exit_status, 1) << refused.output;
    expect_escaped(refused);
    EXPECT_NE(refused.output.find("not restored: " + (root / "out").string()), std::string::npos)
        << refused.output;
    EXPECT_NE(refused.output.find(written), std::string::npos) << refused.output;
    fs::remove_all(root);
}

} // namespace
