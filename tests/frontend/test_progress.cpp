// How the programs show where a run stands: one line rewritten in place on a terminal; a line
// per disk in a log, a line per file only with --verbose, and only the summary with --quiet.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "frontend/console.h"
#include "frontend/progress.h"
#include "frontend/texts.h"
#include "tests/frontend/program_fixture.h"

namespace {

namespace fs = std::filesystem;
using qvtest::count_of;
using qvtest::program_path;
using qvtest::Programs;

class Progress : public Programs {
  protected:
    // Three files over two 720K disks.
    void make_small_tree() {
        write_file(source() / "a.bin", random_bytes(900000, 1));
        write_file(source() / "c.txt", std::string(100000, 'c'));
        write_file(source() / "sub" / "b.bin", random_bytes(300000, 2));
    }
    std::vector<fs::path> files() const {
        return {source() / "a.bin", source() / "c.txt", source() / "sub" / "b.bin"};
    }
};

// Without a terminal: what each level of detail prints, besides errors.
TEST_F(Progress, LinesWithoutATerminal) {
    make_small_tree();
    const std::string disk_line = "Disk 1: disk image '" + disk(1).string() + "'\n";
    const struct {
        const char* program;
        const char* level;    // "", "-v" or "-q"
        const char* per_file; // the line of each file with -v
        std::string summary;
    } cases[] = {
        {"backup", "", nullptr,
         std::string(texts::BackupComplete) + "\n3 files saved on 2 disks.\n"},
        {"backup", "-v", "Saving ",
         std::string(texts::BackupComplete) + "\n3 files saved on 2 disks.\n"},
        {"backup", "-q", nullptr,
         std::string(texts::BackupComplete) + "\n3 files saved on 2 disks.\n"},
        {"restore", "", nullptr, std::string(texts::RestoreComplete) + "\n3 files restored.\n"},
        {"restore", "-v", "Restoring ",
         std::string(texts::RestoreComplete) + "\n3 files restored.\n"},
        {"restore", "-q", nullptr, std::string(texts::RestoreComplete) + "\n3 files restored.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.program << " " << c.level);
        std::vector<std::string> extra;
        if (*c.level != '\0') extra.push_back(c.level);
        if (std::string(c.program) == "backup") {
            for (int n = 1; n <= 3; ++n)
                fs::remove(disk(n));
            extra.push_back(source().string());
        } else {
            fs::remove_all(target());
            extra.insert(extra.end(), {"--to", target().string()});
        }
        const auto r = std::string(c.program) == "backup" ? backup(extra) : restore(extra);
        ASSERT_EQ(r.exit_status, 0) << r.output;
        if (std::string(c.level) == "-q") {
            EXPECT_EQ(r.output, c.summary);
            continue;
        }
        EXPECT_EQ(r.output.substr(r.output.size() - c.summary.size()), c.summary) << r.output;
        // One line per disk, however many tracks and files it holds.
        EXPECT_EQ(count_of(r.output, disk_line), 1u) << r.output;
        EXPECT_EQ(count_of(r.output, "Disk 2: "), 1u) << r.output;
        EXPECT_EQ(count_of(r.output, "Disk "), 2u) << r.output;
        EXPECT_EQ(r.output.find(texts::WritingCylinder), std::string::npos) << r.output;
        for (const auto& file : files()) {
            const std::string where =
                std::string(c.program) == "backup" ? file.string() : restored_of(file).string();
            EXPECT_EQ(count_of(r.output, where), c.per_file ? 1u : 0u) << r.output;
            if (c.per_file) {
                EXPECT_NE(r.output.find(c.per_file + where + "\n"), std::string::npos) << r.output;
            }
        }
        const size_t lines = count_of(r.output, "\n");
        EXPECT_EQ(lines, 2 + 2 + (c.per_file ? 3 : 0)) << r.output;
    }
}

// On a terminal one line is rewritten in place: the disk and how far it is, the files and bytes
// done of the run's totals, and the step under way; it ends before the summary.
TEST_F(Progress, OneLineInPlaceOnATerminal) {
    make_small_tree();
    const std::regex backup_line(
        R"(\rDisk [12] \d{1,3}%  \d/3 files  [0-9.]+ [kM]?B of 1\.3 MB(  \d+:\d\d left)?  )"
        R"((Formatting and writing|Writing) cylinder \d+ head [01]\x1b\[K)");
    const std::regex restore_line(
        R"(\rDisk [12] \d{1,3}%  \d/3 files  [0-9.]+ [kM]?B of 1\.3 MB(  \d+:\d\d left)?  )"
        R"(Restoring /[^\r\n]*\x1b\[K)");
    const struct {
        const char* program;
        std::vector<std::string> args;
        const std::regex& line;
        std::string summary;
    } cases[] = {
        {"backup",
         {source().string()},
         backup_line,
         std::string(texts::BackupComplete) + "\r\n3 files saved on 2 disks."},
        {"restore",
         {"--to", target().string()},
         restore_line,
         std::string(texts::RestoreComplete) + "\r\n3 files restored."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        std::vector<std::string> argv{
            program_path(c.program), "-d", "A", "-t", "720K", "--disks", disks()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = qvtest::run_interactive(argv, {}, 60);
        ASSERT_EQ(r.exit_status, 0) << r.output;
        const auto drawn = std::distance(
            std::sregex_iterator(r.output.begin(), r.output.end(), c.line), std::sregex_iterator());
        EXPECT_GE(drawn, 2) << r.output;
        // The terminal's newlines: the end of the progress line, the summary's two lines.
        EXPECT_EQ(count_of(r.output, "\n"), 3u) << r.output;
        EXPECT_NE(r.output.find("\x1b[K\r\n" + c.summary), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("Disk 1: "), std::string::npos) << r.output;
    }
}

// The user's time at a prompt is no work of the run's: after a slow answer to the password
// questions the time left still says about how long the rest of the run takes.
constexpr auto AnswerTime = std::chrono::milliseconds(2500);
void answer_slowly() {
    std::this_thread::sleep_for(AnswerTime);
}

TEST_F(Progress, TimeLeftLeavesOutTheTimeAtPrompts) {
    make_small_tree();
    const auto began = std::chrono::steady_clock::now();
    const auto r = qvtest::run_interactive(
        {program_path("backup"), "-d", "A", "-t", "720K", "--disks", disks(), "--encrypt",
         source().string()},
        {{"Password: ", "sesame", answer_slowly}, {"Password again: ", "sesame", answer_slowly}});
    // The run's own work; a second more for the figure's rounding and a rate that changes.
    const double work_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began - 2 * AnswerTime)
            .count();
    ASSERT_EQ(r.exit_status, 0) << r.output;
    const std::regex left(R"((\d+):(\d\d) left)");
    for (auto at = std::sregex_iterator(r.output.begin(), r.output.end(), left);
         at != std::sregex_iterator(); ++at) {
        const int seconds = std::stoi((*at)[1]) * 60 + std::stoi((*at)[2]);
        EXPECT_LE(seconds, work_seconds + 1)
            << at->str() << " in " << work_seconds << " s of work\n"
            << r.output;
    }
}

// The time left is the time so far scaled by the bytes still to do, shown only once the run is
// two seconds old and has done something of known totals. A clock of the test's own moves on.
TEST(ProgressLine, TimeLeftFollowsTheBytesDone) {
    using std::chrono::milliseconds;
    const struct {
        milliseconds elapsed;
        uint64_t bytes_done, total_bytes;
        const char* line; // with 3 of 7 files done on disk 1 at 40%
    } cases[] = {
        {milliseconds(1999), 500, 1000, "Disk 1 40%  3/7 files  500 B of 1.0 kB"},
        {milliseconds(2000), 500, 1000, "Disk 1 40%  3/7 files  500 B of 1.0 kB  0:02 left"},
        {milliseconds(10000), 250, 1000, "Disk 1 40%  3/7 files  250 B of 1.0 kB  0:30 left"},
        // 1.5 s left rounds to 2; 1.4 s to 1.
        {milliseconds(3000), 2000, 3000, "Disk 1 40%  3/7 files  2.0 kB of 3.0 kB  0:02 left"},
        {milliseconds(2800), 2000, 3000, "Disk 1 40%  3/7 files  2.0 kB of 3.0 kB  0:01 left"},
        {milliseconds(60000), 10, 1000, "Disk 1 40%  3/7 files  10 B of 1.0 kB  1:39:00 left"},
        {milliseconds(4000), 1000, 1000, "Disk 1 40%  3/7 files  1.0 kB of 1.0 kB  0:00 left"},
        // Nothing done yet, or more done than expected (a file grew): no figure to give.
        {milliseconds(5000), 0, 1000, "Disk 1 40%  3/7 files  0 B of 1.0 kB"},
        {milliseconds(5000), 1200, 1000, "Disk 1 40%  3/7 files  1.2 kB of 1.0 kB"},
    };
    // Quiet: the line is made as a terminal would show it, but not printed.
    frontend::Console console("backup", frontend::Interaction::NeverAsk);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(5);
        frontend::RunProgress progress(console, frontend::Verbosity::Quiet, [&] { return now; });
        progress.expect(7, c.total_bytes);
        progress.disk(1, "disk image 'disk001.img'");
        now += c.elapsed;
        progress.at(3, c.bytes_done, 40);
        EXPECT_EQ(progress.line(), c.line);
    }
}

// Without the run's totals no time left can be known, however long it has run.
TEST(ProgressLine, NoTimeLeftWithoutTotals) {
    frontend::Console console("restore", frontend::Interaction::NeverAsk);
    auto now = std::chrono::steady_clock::time_point();
    frontend::RunProgress progress(console, frontend::Verbosity::Quiet, [&] { return now; });
    progress.disk(2, "disk image 'disk002.img'");
    now += std::chrono::minutes(3);
    progress.at(4, 2500000, 75, "Reading cylinder 60");
    EXPECT_EQ(progress.line(), "Disk 2 75%  4 files  2.5 MB  Reading cylinder 60");
}

// A line cut to a terminal's width ends between characters and fills the columns it may:
// accented letters take one column, East Asian ones two, combining marks none.
TEST(ProgressLine, CutAtCharactersByColumns) {
    const struct {
        const char* text;
        size_t columns;
        const char* fitted;
    } cases[] = {
        {"Saving /tmp/a.bin", 10, "Saving /tm"},
        {"Saving /tmp/a.bin", 40, "Saving /tmp/a.bin"},
        {"\u00fcn\u00efc\u00f6d\u00e9", 3, "\u00fcn\u00ef"},
        {"\u00fcn\u00efc\u00f6d\u00e9", 8, "\u00fcn\u00efc\u00f6d\u00e9"},
        {"ab\u6587\u66f8.txt", 3, "ab"},
        {"ab\u6587\u66f8.txt", 4, "ab\u6587"},
        {"ab\u6587\u66f8.txt", 7, "ab\u6587\u66f8."},
        {"e\u0301e\u0301e\u0301", 2, "e\u0301e\u0301"},
        {"\U0001F600x", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(frontend::fitted_to_columns(c.text, c.columns), c.fitted);
    }
}

} // namespace
