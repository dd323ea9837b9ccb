// restore --test on damaged sets: every file the damage touches is named as bad, every other
// file passes, each missing disk is told, the run ends with exit 1 and nothing is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

#include "tests/scenarios/program_sets.h"
#include "tests/scenarios/set_layout.h"
#include "tests/support/program_runner.h"

namespace {

namespace fs = std::filesystem;
using qvtest::disk_name;
using qvtest::program_path;
using qvtest::run_program;

constexpr uint32_t SectorBytes = 512;

class SetTestDamage : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        shared_ = fs::temp_directory_path() / ("qv-test-damage-" + std::to_string(::getpid()));
        fs::remove_all(shared_);
        std::mt19937 gen(2024);
        for (int i = 0; i < 80; ++i) {
            std::string bytes(1000 + gen() % 40000, '\0');
            for (auto& c : bytes)
                c = static_cast<char>(gen());
            qvtest::write_file(shared_ / "corpus" / ("dir" + std::to_string(i % 3)) /
                                   ("file " + std::to_string(i) + ".bin"),
                               bytes);
        }
        fs::create_directories(shared_ / "disks");
        const auto made = run_program({program_path("backup"), "--yes", "-d", "A", "-t", "720K",
                                       "--disks", (shared_ / "disks" / "disk%03d.img").string(),
                                       (shared_ / "corpus").string()});
        ASSERT_EQ(made.exit_status, 0) << made.output;
    }
    static void TearDownTestSuite() { fs::remove_all(shared_); }

    void SetUp() override {
        ASSERT_TRUE(fs::exists(shared_ / "disks" / disk_name(3))) << "the set is too small";
        root_ = shared_ / testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(root_);
        fs::create_directories(root_);
        fs::copy(shared_ / "disks", root_ / "disks");
        layouts_ = qvtest::read_set_layouts(root_ / "disks", media::DiskType::Kb720);
        files_ = qvtest::file_extents(layouts_);
        files_.pop_back(); // the log
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path disk(int n) const { return root_ / "disks" / disk_name(n); }
    int disks() const { return static_cast<int>(layouts_.size()); }
    uint64_t data_at(int n, uint32_t at) const {
        return uint64_t{layouts_.at(static_cast<size_t>(n - 1)).first_data_lsn} * SectorBytes + at;
    }
    std::set<std::string> touching(int n, uint32_t begin, uint32_t end) const {
        std::set<std::string> touched;
        for (const auto& f : files_)
            if (f.touches(static_cast<uint16_t>(n), begin, end)) touched.insert(f.name);
        return touched;
    }

    // Runs --test and checks that exactly the touched files are named as bad, nothing is
    // written anywhere in the test's folder, and the run fails.
    qvtest::ProgramResult expect_bad_files_named(const std::set<std::string>& touched) {
        const fs::path target = root_ / "restored";
        const auto before = files_below(root_);
        const auto run = run_program({program_path("restore"), "--yes", "-d", "A", "-t", "720K",
                                      "--disks", (root_ / "disks" / "disk%03d.img").string(),
                                      "--test", "--to", target.string()});
        EXPECT_EQ(run.exit_status, 1) << run.output;
        EXPECT_FALSE(touched.empty());
        for (const auto& f : files_) {
            const bool named = run.output.find("bad: " + f.name + ":") != std::string::npos;
            EXPECT_EQ(named, touched.count(f.name) != 0) << f.name << "\n" << run.output;
        }
        EXPECT_EQ(files_below(root_), before);
        EXPECT_FALSE(fs::exists(target));
        return run;
    }
    static std::set<std::string> files_below(const fs::path& folder) {
        std::set<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            found.insert(entry.path().string());
        return found;
    }

    static fs::path shared_;
    fs::path root_;
    std::vector<qvtest::VolumeLayout> layouts_;
    std::vector<qvtest::FileExtent> files_;
};

fs::path SetTestDamage::shared_;

TEST_F(SetTestDamage, ZeroedStretchNamesTheFilesInIt) {
    // A stretch inside the file data of disk 2, clear of its records.
    const auto& volume = layouts_.at(1);
    const uint32_t begin = volume.entries.at(2) + 600, end = begin + 3000;
    ASSERT_LT(end, volume.entries.at(3));
    {
        std::fstream image(disk(2), std::ios::binary | std::ios::in | std::ios::out);
        image.seekp(static_cast<std::streamoff>(data_at(2, begin)));
        const std::string zeros(end - begin, '\0');
        image.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    const auto run = expect_bad_files_named(touching(2, begin, end));
    EXPECT_NE(run.output.find(std::to_string(files_.size() - 1) + " files good, 1 bad."),
              std::string::npos)
        << run.output;
}

TEST_F(SetTestDamage, MissingDiskIsToldAndItsFilesNamed) {
    fs::remove(disk(2));
    const auto run = expect_bad_files_named(touching(2, 0, UINT32_MAX));
    EXPECT_NE(run.output.find("disk 2 skipped"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("1 disk missing or unreadable"), std::string::npos) << run.output;
}

TEST_F(SetTestDamage, TruncatedLastDiskNamesTheFilesCut) {
    const int last = disks();
    const auto& volume = layouts_.at(static_cast<size_t>(last - 1));
    // Cut the image inside its data file: the rest of the disk, its index at the end with it, is
    // gone.
    const uint32_t cut = static_cast<uint32_t>(
        data_at(last, static_cast<uint32_t>(volume.data.size() / 2)) / SectorBytes * SectorBytes -
        data_at(last, 0));
    fs::resize_file(disk(last), data_at(last, cut));
    // The disk's index and the set's log went with its end; the front of its data file is read
    // through record by record. A file whose record survives but whose data run past the cut
    // is named; the files whose records are gone cannot be, and the run counts them for the disk.
    std::set<std::string> named;
    for (const auto& f : files_)
        if (f.touches(static_cast<uint16_t>(last), cut, UINT32_MAX) &&
            (f.first_volume < last || f.first_offset + f.record_bytes <= cut))
            named.insert(f.name);
    std::erase_if(files_, [&](const qvtest::FileExtent& f) {
        return f.first_volume == last && f.first_offset + f.record_bytes > cut;
    });
    const auto run = expect_bad_files_named(named);
    EXPECT_EQ(run.output.find(" skipped"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("disk " + std::to_string(last) + ": "), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("cannot be named"), std::string::npos) << run.output;
}

} // namespace
