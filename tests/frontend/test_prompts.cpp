// The questions and disk requests of both programs on a terminal, answered as a user answers
// them: single keys, y/n/a/N, Ctrl-D, Ctrl-C.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "frontend/texts.h"
#include "tests/frontend/program_fixture.h"
#include "tests/support/interrupted_program.h"

namespace {

namespace fs = std::filesystem;
using qvtest::count_of;
using qvtest::EndOfInput;
using qvtest::program_path;
using qvtest::Programs;
using qvtest::PromptAnswer;
using qvtest::run_interactive;
using qvtest::Typed;

// What the programs ask beside the system's own texts.
const std::string kOverwriteQuestion =
    std::string(texts::OverwriteFilePrompt) + "[y]es, [n]o, [a]ll, [N]one: ";
constexpr const char* kPressAKey = "press a key...";
constexpr int Cancelled = 3;

std::string disk_request(int disk, const fs::path& image) {
    return texts::insert_disk(disk, 'A', image.string());
}

class Prompts : public Programs {
  protected:
    std::vector<std::string> interactive(const char* program, std::vector<std::string> extra,
                                         bool drive = true) {
        std::vector<std::string> argv{program_path(program)};
        if (drive) argv.insert(argv.end(), {"-d", "A"});
        argv.insert(argv.end(), {"-t", "720K", "--disks", disks()});
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }
};

// An existing file is asked about with y, n, a (this and all after) or N (none after); an
// answer for all is not asked again.
TEST_F(Prompts, OverwriteQuestionTakesYesNoAllNone) {
    const std::vector<std::string> names{"a.txt", "b.txt", "c.txt"};
    for (const auto& name : names)
        write_file(source() / name, "new " + name);
    ASSERT_EQ(backup({source().string()}).exit_status, 0);
    const struct {
        const char* what;
        std::vector<std::string> answers;
        const char* replaced; // per file: + replaced, - kept
        int exit_status;
    } cases[] = {
        {"yes, no, yes", {"y", "n", "Y"}, "+-+", 1},
        {"all", {"a"}, "+++", 0},
        {"no, then none", {"n", "N"}, "---", 1},
        {"yes, then none", {"y", "N"}, "+--", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& name : names)
            write_file(restored_of(source() / name), "old");
        std::vector<PromptAnswer> script;
        for (const auto& answer : c.answers)
            script.push_back({kOverwriteQuestion, answer});
        const auto r =
            run_interactive(interactive("restore", {"--to", target().string()}), script, 30);
        EXPECT_EQ(r.exit_status, c.exit_status) << r.output;
        EXPECT_EQ(count_of(r.output, kOverwriteQuestion), c.answers.size()) << r.output;
        for (size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(read_file(restored_of(source() / names[i])),
                      c.replaced[i] == '+' ? "new " + names[i] : "old")
                << names[i];
    }
}

fs::path g_stranger;
void take_the_stranger_away() {
    fs::remove(g_stranger);
}

// The backup names an image that holds somebody's data before it asks to write over it; told
// no, it asks for the disk by its image, and a single key, without Enter, goes on.
TEST_F(Prompts, DiskRequestNamesTheImageAndTakesAnyKey) {
    make_tree();
    write_file(disk(2), std::string(5000, 'q'));
    g_stranger = disk(2);
    const auto r =
        run_interactive(interactive("backup", {source().string()}),
                        {{texts::DiskHasData[1], "n"},
                         {disk_request(2, disk(2)), "x", take_the_stranger_away, Typed::Keys}},
                        30);
    EXPECT_EQ(r.exit_status, 0) << r.output;
    const size_t named = r.output.find("'" + disk(2).string() + "' is not a disk image");
    ASSERT_NE(named, std::string::npos) << r.output;
    EXPECT_LT(named, r.output.find(texts::DiskHasData[1])) << r.output;
    EXPECT_NE(r.output.find("saved on 2 disks"), std::string::npos) << r.output;
}

// Ctrl-D at the drive question or at a disk request ends the run as cancelled; it never
// picks a drive.
TEST_F(Prompts, EndOfInputCancels) {
    write_file(source() / "a.txt", "a\n");
    ASSERT_EQ(std::system(("mkfs.fat -C " + disk(1).string() + " 720 >/dev/null 2>&1").c_str()), 0);
    const struct {
        const char* what;
        std::vector<std::string> argv;
        std::string prompt;
        const char* cancelled;
    } cases[] = {
        {"restore drive", interactive("restore", {"--list"}, false), texts::RestoreDrivePrompt,
         texts::RestoreCancelled},
        {"backup drive", interactive("backup", {source().string()}, false),
         texts::BackupDrivePrompt, texts::BackupCancelled},
        {"disk request", interactive("restore", {"--to", target().string()}),
         disk_request(1, disk(1)), texts::RestoreCancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = run_interactive(c.argv, {{c.prompt, EndOfInput}}, 30);
        EXPECT_EQ(r.exit_status, Cancelled) << r.output;
        EXPECT_NE(r.output.find(c.cancelled), std::string::npos) << r.output;
        EXPECT_EQ(count_of(r.output, c.prompt), 1u) << r.output;
    }
}

// A disk request reads single keys; stopped there by a signal or by Ctrl-C, the run leaves the
// terminal as it found it.
TEST_F(Prompts, TerminalIsRestoredWhenStoppedAtADiskRequest) {
    ASSERT_EQ(std::system(("mkfs.fat -C " + disk(1).string() + " 720 >/dev/null 2>&1").c_str()), 0);
    for (const int signal : {SIGTERM, SIGHUP, qvtest::TypeControlC}) {
        SCOPED_TRACE(signal);
        const auto run = qvtest::run_interrupted(
            interactive("restore", {"--to", target().string()}), qvtest::Terminal::Pseudo,
            qvtest::Interruption{kPressAKey, signal, nullptr});
        EXPECT_TRUE(run.signal_sent) << run.output;
        EXPECT_EQ(run.exit_status, Cancelled) << run.output;
        EXPECT_FALSE(run.echo_at_trigger);
        EXPECT_TRUE(run.echo_after);
    }
}

} // namespace
