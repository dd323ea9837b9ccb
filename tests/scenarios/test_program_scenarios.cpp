// Faults met by the backup and restore programs as a user runs them, on floppy image files:
// a damaged region and a missing disk in the middle of a set, a target disk too small for a
// file, a restore begun with the wrong disk, a disk that holds other data, and the run after a
// cancelled one. Each says what must hold afterwards: what does not touch the fault comes back
// byte for byte, what does is named, the exit status says which, and nothing hangs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>

#include "tests/scenarios/program_sets.h"
#include "tests/scenarios/set_layout.h"
#include "tests/support/host_files.h"
#include "tests/support/program_runner.h"

namespace {

namespace fs = std::filesystem;
using qvtest::program_path;
using qvtest::read_file;
using qvtest::run_interactive;
using qvtest::run_program;
using qvtest::write_file;

constexpr uint32_t DamageBytes = 64 * 1024;
constexpr int DamagedDisk = 5;

using qvtest::disk_name;
using qvtest::host_of;
using qvtest::read_file;
using qvtest::write_file;

class ProgramScenarios : public testing::Test {
  protected:
    // One corpus and one backup of it, shared by the tests that damage copies of its disks:
    // several hundred files of text, noise and runs over eight or so 720K disks.
    static void SetUpTestSuite() {
        shared_ = fs::temp_directory_path() / ("qv-scenarios-" + std::to_string(::getpid()));
        fs::remove_all(shared_);
        std::mt19937 gen(20240601);
        const auto pick = [&](size_t below) {
            return std::uniform_int_distribution<size_t>(0, below - 1)(gen);
        };
        for (int i = 0; i < 600; ++i) {
            const size_t size = pick(8) == 0 ? 40000 + pick(60000) : pick(12000);
            std::string bytes(size, '\0');
            switch (pick(4)) {
            case 0:
            case 1:
                for (auto& c : bytes)
                    c = static_cast<char>(gen());
                break;
            case 2:
                for (size_t k = 0; k < size; ++k)
                    bytes[k] = "floppy disk track sector\n"[(k + i) % 25];
                break;
            default:
                for (size_t k = 0; k < size; ++k)
                    bytes[k] = static_cast<char>('a' + (k / 300 + i) % 26);
            }
            write_file(corpus() / ("dir" + std::to_string(i % 7)) /
                           ("file" + std::to_string(i) + ".dat"),
                       bytes);
        }
        fs::create_directories(shared_ / "disks");
        backup_output_ =
            run_program({program_path("backup"), "--yes", "-d", "A", "-t", "720K", "--disks",
                         (shared_ / "disks" / "disk%03d.img").string(), corpus().string()});
    }
    static void TearDownTestSuite() { fs::remove_all(shared_); }

    void SetUp() override {
        ASSERT_EQ(backup_output_.exit_status, 0) << backup_output_.output;
        ASSERT_TRUE(fs::exists(shared_ / "disks" / disk_name(DamagedDisk + 1)))
            << "the set is too small";
        root_ = shared_ / testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(root_);
        fs::create_directories(root_);
        fs::copy(shared_ / "disks", root_ / "disks");
    }
    void TearDown() override { fs::remove_all(root_); }

    static fs::path corpus() { return shared_ / "corpus"; }
    fs::path disk(int n) const { return root_ / "disks" / disk_name(n); }
    fs::path target() const { return root_ / "restored"; }

    qvtest::ProgramResult restore(const std::vector<std::string>& extra = {}) {
        return qvtest::restore_720k(root_ / "disks", target(), extra);
    }

    // The files of the set and where they lie, from the disks as they are now.
    std::vector<qvtest::FileExtent> extents() {
        auto all =
            qvtest::file_extents(qvtest::read_set_layouts(root_ / "disks", media::DiskType::Kb720));
        if (!all.empty()) all.pop_back(); // the log
        return all;
    }

    // After a restore past a fault, the check and its figures.
    void expect_restored_or_named(const std::vector<qvtest::FileExtent>& files,
                                  const std::set<std::string>& touched,
                                  const qvtest::ProgramResult& run, const char* what) {
        const auto tally = qvtest::expect_restored_or_named(files, touched, run, target());
        EXPECT_EQ(tally.restored + tally.named, files.size());
        std::cout << "[ figures  ] " << what << ": " << tally.restored << " of " << files.size()
                  << " files restored, " << tally.named << " named as lost, " << touched.size()
                  << " touched by the fault\n";
    }

    static fs::path shared_;
    static qvtest::ProgramResult backup_output_;
    fs::path root_;
};

fs::path ProgramScenarios::shared_;
qvtest::ProgramResult ProgramScenarios::backup_output_;

TEST_F(ProgramScenarios, RestoreGoesOnPastAZeroedRegion) {
    // 64 KiB in the middle of disk 5's data file read back as zeros.
    auto opened = media::open_image(disk(DamagedDisk).string(), media::DiskType::Kb720);
    ASSERT_NE(opened.medium, nullptr);
    const auto layout = qvtest::read_volume_layout(*opened.medium);
    opened.medium.reset();
    ASSERT_TRUE(layout && layout->data.size() > 2 * DamageBytes);
    const uint32_t begin =
        static_cast<uint32_t>(layout->data.size() / 2 / media::SectorBytes * media::SectorBytes);
    const auto files = extents();
    std::set<std::string> touched;
    for (const auto& f : files)
        if (f.touches(DamagedDisk, begin, begin + DamageBytes)) touched.insert(f.name);
    ASSERT_FALSE(touched.empty());
    {
        std::fstream image(disk(DamagedDisk), std::ios::binary | std::ios::in | std::ios::out);
        image.seekp(static_cast<std::streamoff>(layout->first_data_lsn) * media::SectorBytes +
                    begin);
        const std::string zeros(DamageBytes, '\0');
        image.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    const auto run = restore();
    expect_restored_or_named(files, touched, run, "64 KiB zeroed in disk 5");
}

TEST_F(ProgramScenarios, RestoreGoesOnPastAMissingDisk) {
    const auto files = extents();
    std::set<std::string> touched;
    for (const auto& f : files)
        if (f.touches(DamagedDisk, 0, UINT32_MAX)) touched.insert(f.name);
    fs::remove(disk(DamagedDisk));
    const auto run = restore();
    EXPECT_NE(run.output.find("disk 5 skipped"), std::string::npos) << run.output;
    expect_restored_or_named(files, touched, run, "disk 5 missing");
}

// Without disk 1, where a set's identity is read first, files chosen by pattern that lie on
// other disks come back and the run is complete; one that touched disk 1 is named and fails it.
TEST_F(ProgramScenarios, FilesChosenAwayFromAMissingFirstDiskComeBackComplete) {
    const auto files = extents();
    const qvtest::FileExtent* away = nullptr;
    const qvtest::FileExtent* on_it = nullptr;
    for (const auto& f : files) {
        if (f.name.find(".dat") == std::string::npos) continue; // not the log
        const bool touches = f.touches(1, 0, UINT32_MAX);
        if (!touches && f.first_volume > DamagedDisk && !away) away = &f;
        if (touches && !on_it) on_it = &f;
    }
    ASSERT_TRUE(away && on_it);
    fs::remove(disk(1));
    const std::string away_name = away->name.substr(away->name.rfind('\\') + 1);
    const auto chosen = restore({away_name});
    EXPECT_EQ(chosen.exit_status, 0) << chosen.output;
    EXPECT_NE(chosen.output.find("Restore is complete."), std::string::npos) << chosen.output;
    EXPECT_NE(chosen.output.find("1 file restored."), std::string::npos) << chosen.output;
    const std::string on_name = on_it->name.substr(on_it->name.rfind('\\') + 1);
    const auto lost = restore({"--existing", "overwrite", away_name + "," + on_name});
    EXPECT_EQ(lost.exit_status, 1) << lost.output;
    EXPECT_NE(lost.output.find(on_name + ": data lost"), std::string::npos) << lost.output;
}

TEST_F(ProgramScenarios, ListingNeedsOnlyTheLastDisk) {
    for (int n = 1; n <= DamagedDisk; ++n)
        fs::remove(disk(n));
    const auto listing = restore({"--list"});
    ASSERT_EQ(listing.exit_status, 0) << listing.output;
    EXPECT_NE(listing.output.find("file599.dat"), std::string::npos);
}

// The small sets of the remaining scenarios.
class SmallSet : public testing::Test {
  protected:
    void SetUp() override {
        root_ = qvtest::fresh_test_folder("qv-small");
        fs::create_directories(root_ / "disks");
        std::mt19937 gen(7);
        for (int i = 0; i < 6; ++i) {
            std::string bytes(i == 0 ? 900000 : 9000 + 1000 * i, '\0');
            for (auto& c : bytes)
                c = static_cast<char>(gen());
            write_file(source() / ("part" + std::to_string(i) + ".bin"), bytes);
        }
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path source() const { return root_ / "source"; }
    fs::path target() const { return root_ / "restored"; }
    fs::path disk(int n) const { return root_ / "disks" / disk_name(n); }
    std::string pattern() const { return (root_ / "disks" / "disk%03d.img").string(); }
    fs::path copy_of(const fs::path& original) const { return target() / original.relative_path(); }
    std::vector<std::string> common(const char* program, bool yes = true) const {
        std::vector<std::string> argv{program_path(program)};
        if (yes) argv.push_back("--yes");
        for (const char* a : {"-d", "A", "-t", "720K", "--disks"})
            argv.push_back(a);
        argv.push_back(pattern());
        return argv;
    }
    qvtest::ProgramResult backup(std::vector<std::string> extra = {}) {
        auto argv = common("backup");
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(source().string());
        return run_program(argv);
    }
    void expect_all_restored() {
        for (const auto& entry : fs::directory_iterator(source())) {
            SCOPED_TRACE(entry.path().string());
            EXPECT_EQ(read_file(copy_of(entry.path())), read_file(entry.path()));
        }
    }

    fs::path root_;
};

TEST_F(SmallSet, TargetDiskTooSmallForAFileNamesItAndKeepsTheRest) {
    ASSERT_EQ(backup().exit_status, 0);
    // The target file system takes no file above 100 KiB (the shell's limit is in 512-byte
    // blocks); the write that passes it fails instead of ending the program.
    auto argv = common("restore");
    argv.insert(argv.end(), {"--to", target().string()});
    std::vector<std::string> shell{"/bin/sh", "-c",
                                   "trap '' XFSZ; ulimit -f 200; exec \"$0\" \"$@\""};
    shell.insert(shell.end(), argv.begin(), argv.end());
    const auto run = run_program(shell);
    EXPECT_EQ(run.exit_status, 1) << run.output;
    const std::string landed = copy_of(source() / "part0.bin").string();
    EXPECT_NE(run.output.find("not restored: " + landed + ": File too large"), std::string::npos)
        << run.output;
    // Nothing of it is left: not under its own name, and not beside it, since its data were
    // good and only the target refused them.
    EXPECT_FALSE(fs::exists(landed));
    EXPECT_FALSE(fs::exists(landed + ".damaged"));
    for (int i = 1; i < 6; ++i) {
        const fs::path small = source() / ("part" + std::to_string(i) + ".bin");
        EXPECT_EQ(read_file(copy_of(small)), read_file(small)) << small;
    }
}

fs::path g_right_disk, g_in_drive;
void put_right_disk_in() {
    fs::copy_file(g_right_disk, g_in_drive, fs::copy_options::overwrite_existing);
}

TEST_F(SmallSet, RestoreBegunWithTheWrongDiskWaitsForTheRightOne) {
    ASSERT_EQ(backup().exit_status, 0);
    ASSERT_TRUE(fs::exists(disk(2)));
    g_right_disk = root_ / "first.img";
    g_in_drive = disk(1);
    fs::rename(disk(1), g_right_disk);
    fs::copy_file(disk(2), disk(1));
    auto argv = common("restore", false);
    argv.insert(argv.end(), {"--to", target().string()});
    const auto run = run_interactive(
        argv, {{"Do you want to begin with this disk? ", "n"},
               {"Insert disk 1 (" + disk(1).string() + ") in drive A:, and press a key...", "",
                put_right_disk_in}});
    EXPECT_EQ(run.exit_status, 0) << run.output;
    EXPECT_NE(run.output.find("This is disk 2 from the backup set."), std::string::npos)
        << run.output;
    expect_all_restored();
}

TEST_F(SmallSet, DiskWithOtherDataIsLeftAloneAndTheNextRunCanUseIt) {
    // Disk 2 holds another file system with a file on it.
    ASSERT_EQ(std::system(("mkfs.fat -C " + disk(2).string() + " 720 >/dev/null 2>&1").c_str()), 0);
    write_file(root_ / "letter.txt", "somebody else's letter\n");
    ASSERT_EQ(std::system(("mcopy -i " + disk(2).string() + " " + (root_ / "letter.txt").string() +
                           " ::LETTER.TXT")
                              .c_str()),
              0);
    const std::string before = read_file(disk(2));

    const auto refused = backup();
    EXPECT_EQ(refused.exit_status, 3) << refused.output;
    EXPECT_NE(refused.output.find("This disk contains data."), std::string::npos) << refused.output;
    EXPECT_TRUE(read_file(disk(2)) == before) << "the other data was touched";

    // Disk 1 is left half-written by the cancelled run: the next run takes it again, at once
    // (it takes another set identity than the one disk 1 carries), and with the user's consent
    // the other disk too.
    const auto again = backup({"--overwrite-disks"});
    ASSERT_EQ(again.exit_status, 0) << again.output;
    auto argv = common("restore");
    argv.insert(argv.end(), {"--to", target().string()});
    const auto run = run_program(argv);
    EXPECT_EQ(run.exit_status, 0) << run.output;
    expect_all_restored();
}

} // namespace
