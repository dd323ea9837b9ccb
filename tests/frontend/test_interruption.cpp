// The programs stopped part-way as users stop them: a signal once the output shows a point of
// the run, or Ctrl-C at a password prompt. Each run must end cancelled (exit 3) with the
// terminal as it was, nothing left in the temporary folder, and no image or restored file that
// is not sound.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include "frontend/texts.h"
#include "tests/support/disk_image_tools.h"
#include "tests/support/host_files.h"
#include "tests/support/interrupted_program.h"

namespace {

namespace fs = std::filesystem;
using qvtest::Interruption;
using qvtest::program_path;
using qvtest::Terminal;

constexpr int Cancelled = 3;

class Interruptions : public testing::Test {
  protected:
    void SetUp() override {
        root_ = qvtest::fresh_test_folder("qv-interruption");
        for (const fs::path& folder : {source(), root_ / "disks", scratch()})
            fs::create_directories(folder);
        write_file(root_ / "pass", "corpus pass\n");
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path source() const { return root_ / "source"; }
    fs::path target() const { return root_ / "restored"; }
    // The --temp-dir of every run: it must be empty again after each.
    fs::path scratch() const { return root_ / "scratch"; }
    std::string disks() const { return (root_ / "disks" / "disk%03d.img").string(); }
    fs::path disk(int n) const {
        char name[32];
        std::snprintf(name, sizeof name, "disk%03d.img", n);
        return root_ / "disks" / name;
    }
    std::string password_file() const { return (root_ / "pass").string(); }

    static void write_file(const fs::path& path, const std::string& bytes) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static std::string read_file(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // A file that spans many 720K disks first (the walk goes by name), then small ones. A
    // signal sent once disk 2 is begun lands while some forty disks are still to be written,
    // however loaded the machine.
    void make_tree() {
        std::mt19937 gen(11);
        std::string noise(30'000'000, '\0');
        for (auto& c : noise)
            c = static_cast<char>(gen());
        write_file(source() / "a-big.bin", noise);
        for (int i = 0; i < 12; ++i)
            write_file(source() / ("b" + std::to_string(10 + i) + ".txt"),
                       "small file " + std::to_string(i) + "\n");
    }

    std::vector<std::string> program(const std::string& name, std::vector<std::string> extra,
                                     bool yes = true) const {
        std::vector<std::string> argv{
            program_path(name), "-d", "A", "-t", "720K", "--disks", disks(), "--temp-dir",
            scratch().string()};
        if (yes) argv.push_back("--yes");
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }
    qvtest::ProgramResult run_to_end(const std::string& name,
                                     std::vector<std::string> extra) const {
        return qvtest::run_program(program(name, std::move(extra)));
    }

    std::vector<fs::path> images() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(root_ / "disks"))
            found.push_back(entry.path());
        std::sort(found.begin(), found.end());
        return found;
    }
    std::vector<fs::path> scratch_left() const {
        std::vector<fs::path> left;
        for (const auto& entry : fs::recursive_directory_iterator(scratch()))
            left.push_back(entry.path());
        return left;
    }
    // Every file below the target is its source's bytes; returns how many there are.
    size_t expect_restored_files_whole() const {
        size_t count = 0;
        if (!fs::exists(target())) return 0;
        for (const auto& entry : fs::recursive_directory_iterator(target())) {
            if (!entry.is_regular_file()) continue;
            const fs::path original = "/" / entry.path().lexically_relative(target());
            EXPECT_EQ(read_file(entry.path()), read_file(original)) << entry.path();
            ++count;
        }
        return count;
    }

    fs::path root_;
};

void expect_cancelled(const qvtest::InterruptedRun& run, const char* cancel_text) {
    EXPECT_TRUE(run.signal_sent) << run.output;
    EXPECT_EQ(run.exit_status, Cancelled) << run.output;
    EXPECT_NE(run.output.find(cancel_text), std::string::npos) << run.output;
}

// A backup stopped while it writes disk 2: the disks before it are whole, the disk being
// written is named and closed as far as it got, and a restore of what is there gives whole
// files only.
TEST_F(Interruptions, BackupStoppedWhileWritingADisk) {
    make_tree();
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        for (const auto& image : images())
            fs::remove(image);
        fs::remove_all(target());
        const auto run =
            qvtest::run_interrupted(program("backup", {source().string()}), Terminal::None,
                                    Interruption{"Disk 2: ", signal, nullptr});
        expect_cancelled(run, texts::BackupCancelled);
        EXPECT_EQ(run.output.find(texts::BackupComplete), std::string::npos) << run.output;
        std::smatch named;
        ASSERT_TRUE(std::regex_search(
            run.output, named, std::regex("disk image '([^']*)' is incomplete: disk (\\d+)")))
            << run.output;
        EXPECT_GE(std::stoi(named[2]), 2);
        EXPECT_EQ(fs::path(named[1].str()), disk(std::stoi(named[2])));
        EXPECT_EQ(images().back(), disk(std::stoi(named[2])));
        for (const auto& image : images()) {
            SCOPED_TRACE(image);
            const auto check = qvtest::check_fat(image);
            EXPECT_TRUE(qvtest::fsck_findings(check).empty()) << check.output;
        }
        EXPECT_EQ(scratch_left(), std::vector<fs::path>{});

        // The closed disk reads as one whose set goes on on a missing disk: restore names the
        // file cut there.
        const auto restored = run_to_end("restore", {"--to", target().string()});
        EXPECT_EQ(restored.exit_status, 1) << restored.output;
        EXPECT_NE(restored.output.find("a-big.bin: data lost"), std::string::npos)
            << restored.output;
        EXPECT_EQ(scratch_left(), std::vector<fs::path>{});
    }
}

// A backup stopped over an older set of more disks: disk 1 names the set. The restore takes
// the new set's disks, names its file cut there, and passes over the older set's images left
// beyond them, restoring none of its files.
TEST_F(Interruptions, BackupStoppedOverAnOlderSetIsTheSetRestored) {
    std::mt19937 gen(12);
    std::string older(6'000'000, '\0');
    for (auto& c : older)
        c = static_cast<char>(gen());
    const fs::path old_file = root_ / "older" / "old.bin";
    write_file(old_file, older);
    ASSERT_EQ(run_to_end("backup", {(root_ / "older").string()}).exit_status, 0);
    ASSERT_TRUE(fs::exists(disk(8)));
    make_tree();
    const auto run = qvtest::run_interrupted(program("backup", {source().string()}), Terminal::None,
                                             Interruption{"Disk 2: ", SIGINT, nullptr});
    expect_cancelled(run, texts::BackupCancelled);
    ASSERT_TRUE(fs::exists(disk(8))); // the older set's images beyond are still there

    const auto restored = run_to_end("restore", {"--to", target().string()});
    EXPECT_EQ(restored.exit_status, 1) << restored.output;
    EXPECT_NE(restored.output.find("a-big.bin: data lost"), std::string::npos) << restored.output;
    EXPECT_NE(restored.output.find("of another set"), std::string::npos) << restored.output;
    EXPECT_FALSE(fs::exists(target() / old_file.relative_path())) << restored.output;
}

// A restore stopped in the middle of a file that spans disks: the file is not left behind in
// part, under its name or any other, and the files before it are whole. The stop comes while the
// restore asks whether to skip the file's missing second disk, so that it always lands there.
TEST_F(Interruptions, RestoreStoppedInTheMiddleOfAFile) {
    make_tree();
    ASSERT_EQ(run_to_end("backup", {source().string()}).exit_status, 0);
    fs::rename(disk(2), root_ / "kept-aside.img");
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        fs::remove_all(target());
        const auto stopped = qvtest::run_interrupted(
            program("restore", {"--to", target().string()}, false), Terminal::Pseudo,
            Interruption{"Do you want to skip disk 2? ", signal, nullptr});
        expect_cancelled(stopped, texts::RestoreCancelled);
        EXPECT_EQ(stopped.output.find(texts::RestoreComplete), std::string::npos) << stopped.output;
        EXPECT_LT(expect_restored_files_whole(), 13u);
        const fs::path target_folder = target() / source().relative_path();
        if (fs::exists(target_folder)) {
            for (const auto& entry : fs::directory_iterator(target_folder)) {
                EXPECT_TRUE(fs::exists(source() / entry.path().filename()))
                    << "left behind: " << entry.path();
                EXPECT_NE(entry.path().filename(), "a-big.bin") << "the file cut short is there";
            }
        }
        EXPECT_EQ(scratch_left(), std::vector<fs::path>{});
    }
}

// A signal or Ctrl-C at a password prompt: the prompt had echo off, the terminal has it back.
TEST_F(Interruptions, StoppedAtAPasswordPrompt) {
    make_tree();
    ASSERT_EQ(
        run_to_end("backup", {"--encrypt", "--password-file", password_file(), source().string()})
            .exit_status,
        0);
    const struct {
        const char* program;
        std::vector<std::string> arguments;
        int signal;
        const char* cancel_text;
    } cases[] = {
        {"backup", {"--encrypt", source().string()}, qvtest::TypeControlC, texts::BackupCancelled},
        {"backup", {"--encrypt", source().string()}, SIGHUP, texts::BackupCancelled},
        {"restore", {"--to", target().string()}, qvtest::TypeControlC, texts::RestoreCancelled},
        {"restore", {"--to", target().string()}, SIGTERM, texts::RestoreCancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.program << " signal " << c.signal);
        // Sets are not overwritten: the backup rows write a new set elsewhere.
        auto argv = program(c.program, c.arguments, false);
        if (std::string(c.program) == "backup") argv[6] = (root_ / "other%03d.img").string();
        const auto run = qvtest::run_interrupted(argv, Terminal::Pseudo,
                                                 Interruption{"Password: ", c.signal, nullptr}, {},
                                                 {"QUORVEX_PASSWORD"});
        expect_cancelled(run, c.cancel_text);
        EXPECT_FALSE(run.echo_at_trigger);
        EXPECT_TRUE(run.echo_after);
        EXPECT_FALSE(fs::exists(root_ / "other001.img"));
        EXPECT_FALSE(fs::exists(target()));
        EXPECT_EQ(scratch_left(), std::vector<fs::path>{});
    }
}

// While a backup of an enciphered set waits at a question, its state file (which holds the
// plain data of the file being saved) is readable by its owner alone, in a folder of the run's
// own; both are gone when the run is stopped there.
TEST_F(Interruptions, StateFileIsPrivateWhileTheBackupRuns) {
    make_tree();
    // Disk 2 holds a stranger's data, so the backup asks before it overwrites it.
    ASSERT_EQ(qvtest::run_tool("mkfs.fat -C '" + disk(2).string() +
                               "' 720 >/dev/null && "
                               "echo data > '" +
                               (root_ / "x.txt").string() +
                               "' && "
                               "MTOOLS_SKIP_CHECK=1 mcopy -i '" +
                               disk(2).string() + "' '" + (root_ / "x.txt").string() + "' ::")
                  .exit_code,
              0);
    const std::string stranger = read_file(disk(2));
    std::vector<std::pair<fs::path, fs::perms>> seen;
    const auto look = [&] {
        for (const auto& entry : fs::recursive_directory_iterator(scratch()))
            seen.emplace_back(entry.path().lexically_relative(scratch()),
                              entry.status().permissions());
    };
    const auto run = qvtest::run_interrupted(
        program("backup", {"--encrypt", "--password-file", password_file(), source().string()},
                false),
        Terminal::Pseudo, Interruption{texts::DiskHasData[1], SIGTERM, look});
    expect_cancelled(run, texts::BackupCancelled);

    bool folder_seen = false, state_file_seen = false;
    for (const auto& [path, permissions] : seen) {
        SCOPED_TRACE(path);
        if (path.parent_path().empty()) {
            EXPECT_FALSE(folder_seen) << "a second folder of the run";
            folder_seen = true;
            EXPECT_EQ(permissions, fs::perms::owner_all);
        } else if (std::regex_match(path.filename().string(), std::regex("[0-9A-F]{8}"))) {
            state_file_seen = true;
            EXPECT_EQ(permissions, fs::perms::owner_read | fs::perms::owner_write);
        }
    }
    EXPECT_TRUE(folder_seen && state_file_seen) << run.output;
    EXPECT_EQ(scratch_left(), std::vector<fs::path>{});
    // Stopped at the question, the stranger's disk is as it was and disk 1 is a whole volume.
    EXPECT_EQ(read_file(disk(2)), stranger);
    EXPECT_TRUE(qvtest::fsck_findings(qvtest::check_fat(disk(1))).empty());
}

// Every scratch file goes in --temp-dir: with a $TMPDIR nobody can write in, both programs
// still work when it is given, and say which folder to give when it is not.
TEST_F(Interruptions, ScratchFilesGoInTheTempDir) {
    make_tree();
    const std::vector<std::pair<std::string, std::string>> unwritable{{"TMPDIR", "/proc"}};
    const auto backup = qvtest::run_program(program("backup", {source().string()}), unwritable);
    ASSERT_EQ(backup.exit_status, 0) << backup.output;
    const auto listed = qvtest::run_program(program("restore", {"--list"}), unwritable);
    EXPECT_EQ(listed.exit_status, 0) << listed.output;
    EXPECT_NE(listed.output.find("a-big.bin"), std::string::npos) << listed.output;
    const auto restored =
        qvtest::run_program(program("restore", {"--to", target().string()}), unwritable);
    EXPECT_EQ(restored.exit_status, 0) << restored.output;
    EXPECT_EQ(expect_restored_files_whole(), 13u);
    EXPECT_EQ(scratch_left(), std::vector<fs::path>{});

    auto without = program("restore", {"--list"});
    without.erase(without.begin() + 7, without.begin() + 9); // --temp-dir and its folder
    const auto refused = qvtest::run_program(without, unwritable);
    EXPECT_EQ(refused.exit_status, Cancelled) << refused.output;
    EXPECT_NE(refused.output.find("cannot make a private folder in '/proc'"), std::string::npos)
        << refused.output;
}

} // namespace
