// Standard output as scripts use it: into a pipe whose reader stops early (`| head`), and into
// a file that cannot take it (a full disk). Either way the run leaves nothing behind, and a
// write that failed is never a success.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "tests/frontend/program_fixture.h"

namespace {

namespace fs = std::filesystem;
using qvtest::program_path;

struct Ended {
    int wait_status = 0;
    std::string errors; // standard error
};

// Runs argv with standard output on `output` and standard input from /dev/null.
Ended run_with_output(const std::vector<std::string>& argv, int output) {
    int errors[2];
    if (::pipe(errors) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(::open("/dev/null", O_RDONLY), STDIN_FILENO);
        ::dup2(output, STDOUT_FILENO);
        ::dup2(errors[1], STDERR_FILENO);
        ::close(errors[0]);
        ::close(errors[1]);
        // As a shell starts a program: SIGPIPE with its default action.
        ::signal(SIGPIPE, SIG_DFL);
        qvtest::exec_program(argv);
    }
    ::close(errors[1]);
    Ended ended;
    char buffer[4096];
    for (ssize_t n; (n = ::read(errors[0], buffer, sizeof buffer)) > 0;)
        ended.errors.append(buffer, static_cast<size_t>(n));
    ::close(errors[0]);
    ::waitpid(child, &ended.wait_status, 0);
    return ended;
}

class StandardOutput : public qvtest::Programs {
  protected:
    void SetUp() override {
        Programs::SetUp();
        fs::create_directories(scratch());
        for (int i = 0; i < 200; ++i)
            write_file(source() / ("file" + std::to_string(i) + ".txt"), std::to_string(i) + "\n");
        write_file(source() / "big.bin", random_bytes(800000, 3));
        const auto made = backup({source().string()});
        ASSERT_EQ(made.exit_status, 0) << made.output;
    }
    fs::path scratch() const { return root_ / "scratch"; }

    // Each program's run in each mode that writes to standard output; backup writes a set of
    // its own.
    std::vector<std::vector<std::string>> runs() const {
        const std::vector<std::string> common{"-d",   "A",          "-t",
                                              "720K", "--temp-dir", scratch().string()};
        const auto restore = [&](std::vector<std::string> extra) {
            std::vector<std::string> argv{program_path("restore"), "--yes", "--disks", disks()};
            argv.insert(argv.end(), common.begin(), common.end());
            argv.insert(argv.end(), extra.begin(), extra.end());
            return argv;
        };
        std::vector<std::string> backup{program_path("backup"), "--yes", "--disks",
                                        (root_ / "other%03d.img").string()};
        backup.insert(backup.end(), common.begin(), common.end());
        backup.push_back(source().string());
        return {restore({"--list"}),
                restore({"--list", "--json"}),
                restore({"--test"}),
                restore({"--compare", "--to", "/"}),
                restore({"--to", target().string()}),
                backup,
                {program_path("restore"), "--help"}};
    }
    std::vector<fs::path> scratch_left() const {
        std::vector<fs::path> left;
        for (const auto& entry : fs::recursive_directory_iterator(scratch()))
            left.push_back(entry.path());
        return left;
    }
};

// `restore --list | head`: the reader is gone before the first line. The run ends as any
// program in a pipe does, by SIGPIPE and without a word, and its scratch folder goes with it.
TEST_F(StandardOutput, AReaderThatWentAwayEndsTheRunCleanAndQuiet) {
    for (const auto& argv : runs()) {
        SCOPED_TRACE(argv[0] + " " + argv[argv.size() - 1]);
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        ::close(ends[0]);
        const Ended ended = run_with_output(argv, ends[1]);
        ::close(ends[1]);
        ASSERT_TRUE(WIFSIGNALED(ended.wait_status)) << ended.wait_status << ended.errors;
        EXPECT_EQ(WTERMSIG(ended.wait_status), SIGPIPE);
        EXPECT_EQ(ended.errors.find("standard output"), std::string::npos) << ended.errors;
        EXPECT_EQ(scratch_left(), std::vector<fs::path>{});
    }
}

// `> /dev/full`: every mode says once that its output was lost, with the host's reason, and
// exits 1 at least, whatever else it did.
TEST_F(StandardOutput, OutputThatCouldNotBeWrittenIsAFailure) {
    for (const auto& argv : runs()) {
        SCOPED_TRACE(argv[0] + " " + argv[argv.size() - 1]);
        const int full = ::open("/dev/full", O_WRONLY);
        ASSERT_GE(full, 0);
        const Ended ended = run_with_output(argv, full);
        ::close(full);
        ASSERT_TRUE(WIFEXITED(ended.wait_status)) << ended.wait_status << ended.errors;
        EXPECT_GE(WEXITSTATUS(ended.wait_status), 1) << ended.errors;
        const std::string program = fs::path(argv[0]).filename().string();
        EXPECT_EQ(qvtest::count_of(ended.errors,
                                   program + ": standard output: No space left on device\n"),
                  1u)
            << ended.errors;
        EXPECT_EQ(scratch_left(), std::vector<fs::path>{});
    }
    // The files were restored all the same: only what was said about them was lost.
    EXPECT_EQ(read_file(restored_of(source() / "file7.txt")), "7\n");
}

} // namespace
