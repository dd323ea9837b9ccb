// The questions and disk requests of both programs on a terminal, answered as a user answers
// them: single keys, y/n/a/N, Ctrl-D, Ctrl-C.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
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

// An existing file is asked about with y, n, a (this and all after) or N (none after), or
// their words; an answer for all is not asked again, and a line that is no answer is asked again.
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
        {"words in any case", {"No", "YES", " no "}, "-+-", 1},
        {"a line that is no answer is asked again", {"yna", "n", "nope", "n", "all"}, "--+", 1},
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

// A program run as a job of an interactive shell: in a process group of its own in the
// terminal's foreground, under a parent of the same session that waits for it (so that Ctrl-Z
// stops it, as it would not a group nobody could resume).
class ShellJob {
  public:
    explicit ShellJob(const std::vector<std::string>& argv) {
        if (::openpty(&outer_, &inner_, nullptr, nullptr, nullptr) != 0) return;
        int pid_pipe[2];
        if (::pipe(pid_pipe) != 0) return;
        shell_ = ::fork();
        if (shell_ == 0) {
            ::setsid();
            ::ioctl(inner_, TIOCSCTTY, 0);
            for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
                ::dup2(inner_, fd);
            ::close(outer_);
            ::signal(SIGTTOU, SIG_IGN);
            const pid_t job = ::fork();
            if (job == 0) {
                ::setpgid(0, 0);
                ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
                ::signal(SIGTTOU, SIG_DFL);
                qvtest::exec_program(argv);
            }
            ::setpgid(job, job);
            ::tcsetpgrp(STDIN_FILENO, job);
            [[maybe_unused]] const ssize_t told = ::write(pid_pipe[1], &job, sizeof job);
            int status = 0;
            ::waitpid(job, &status, 0);
            std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        ::close(pid_pipe[1]);
        if (::read(pid_pipe[0], &job_, sizeof job_) != sizeof job_) job_ = -1;
        ::close(pid_pipe[0]);
    }
    ~ShellJob() {
        if (shell_ > 0 && !ended_) {
            ::kill(job_, SIGKILL);
            ::waitpid(shell_, nullptr, 0);
        }
        ::close(outer_);
        ::close(inner_);
    }
    pid_t job() const { return job_; }
    const std::string& output() const { return output_; }
    // Reads the terminal until `done` holds or the time is up.
    template <class Done> bool read_until(Done done, int seconds = 30) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pollfd p{outer_, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                char buffer[4096];
                const ssize_t n = ::read(outer_, buffer, sizeof buffer);
                if (n > 0) output_.append(buffer, static_cast<size_t>(n));
            }
        }
        return true;
    }
    void type(const std::string& keys) {
        [[maybe_unused]] const ssize_t n = ::write(outer_, keys.data(), keys.size());
    }
    bool echoes() const {
        termios settings{};
        return ::tcgetattr(inner_, &settings) == 0 &&
               (settings.c_lflag & (ECHO | ICANON)) == (ECHO | ICANON);
    }
    bool stopped() const {
        std::ifstream stat("/proc/" + std::to_string(job_) + "/stat");
        std::string pid, name, state;
        stat >> pid >> name >> state;
        return state == "T";
    }
    // Waits for the shell's end and gives the job's exit status.
    int wait() {
        int status = 0;
        read_until([&] { return ::waitpid(shell_, &status, WNOHANG) == shell_; });
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    int outer_ = -1, inner_ = -1;
    pid_t shell_ = -1, job_ = -1;
    bool ended_ = false;
    std::string output_;
};

// Ctrl-Z at the password prompt: while the job is stopped the shell has a terminal that
// echoes; once it goes on, echo is off again, the prompt shows again and the typed password is
// taken.
TEST_F(Prompts, StoppedAtThePasswordPromptTheShellGetsItsTerminalBack) {
    write_file(source() / "secret.txt", "kept under a password\n");
    write_file(root_ / "pw", "sesame\n");
    ASSERT_EQ(backup({"--encrypt", "--password-file", (root_ / "pw").string(), source().string()})
                  .exit_status,
              0);
    ShellJob job(interactive("restore", {"--to", target().string()}));
    ASSERT_GT(job.job(), 0);
    const auto prompts = [&](size_t n) {
        return [&job, n] { return count_of(job.output(), "Password: ") == n; };
    };
    ASSERT_TRUE(job.read_until(prompts(1))) << job.output();
    EXPECT_FALSE(job.echoes());

    ASSERT_EQ(::kill(job.job(), SIGTSTP), 0);
    ASSERT_TRUE(job.read_until([&] { return job.stopped(); })) << job.output();
    EXPECT_TRUE(job.echoes());

    ASSERT_EQ(::kill(job.job(), SIGCONT), 0);
    ASSERT_TRUE(job.read_until(prompts(2))) << job.output();
    EXPECT_FALSE(job.echoes());
    job.type("sesame\n");
    EXPECT_EQ(job.wait(), 0) << job.output();
    EXPECT_TRUE(job.echoes());
    EXPECT_EQ(read_file(restored_of(source() / "secret.txt")), "kept under a password\n");
}

} // namespace
