// A set of five files on one disk, restored through the program after damage to what it says
// of itself: a record's stored name, the company of another set's disks, its lost log. Every
// file the set holds is restored or named once, and the counts add up to the set's files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

#include "tests/scenarios/program_sets.h"
#include "tests/scenarios/set_layout.h"
#include "tests/support/host_files.h"
#include "tests/support/program_runner.h"

namespace {

namespace fs = std::filesystem;
using qvtest::disk_name;
using qvtest::host_of;
using qvtest::patch;
using qvtest::program_path;
using qvtest::read_file;
using qvtest::run_program;
using qvtest::write_file;

constexpr uint32_t SectorBytes = 512;
constexpr uint32_t RecordName = 18;

class OneDiskSets : public testing::Test {
  protected:
    void SetUp() override {
        root_ = qvtest::fresh_test_folder("qv-one-disk");
        std::mt19937 gen(5);
        for (const char* name : {"A.TXT", "B.TXT", "C.TXT", "D.TXT", "Dir/x.txt"})
            write_file(root_ / "corpus" / name,
                       qvtest::sample_file(gen, 3000, qvtest::SampleKind::Noise, 0));
        back_up(root_ / "corpus", root_ / "disks");
        layouts_ = qvtest::read_set_layouts(root_ / "disks", media::DiskType::Kb720);
        ASSERT_EQ(layouts_.size(), 1u);
        files_ = qvtest::file_extents(layouts_);
        files_.pop_back(); // the log
        ASSERT_EQ(files_.size(), 5u);
        fs::copy_file(disk(), pristine());
    }
    void TearDown() override { fs::remove_all(root_); }

    // A backup of corpus into disks, at a given moment when one is given.
    static void back_up(const fs::path& corpus, const fs::path& disks,
                        const char* moment = nullptr) {
        fs::create_directories(disks);
        std::vector<std::string> argv{program_path("backup"),
                                      "--yes",
                                      "-d",
                                      "A",
                                      "-t",
                                      "720K",
                                      "--disks",
                                      (disks / "disk%03d.img").string(),
                                      corpus.string()};
        const auto made = qvtest::run_program_at(argv, moment);
        ASSERT_EQ(made.exit_status, 0) << made.output;
    }

    fs::path disk() const { return root_ / "disks" / disk_name(1); }
    fs::path pristine() const { return root_ / "pristine.img"; }
    fs::path target() const { return root_ / "restored"; }
    fs::path restored_copy(const qvtest::FileExtent& f) const {
        return target() / host_of(f.name).relative_path();
    }
    // Byte offset in the image of byte `at` of the data file.
    uint64_t data_at(uint32_t at) const {
        return uint64_t{layouts_[0].first_data_lsn} * SectorBytes + at;
    }
    qvtest::ProgramResult restore(const std::vector<std::string>& extra = {}) {
        return qvtest::restore_720k(root_ / "disks", target(), extra);
    }

    // Expects the target to hold the set's files but `lost`, each with its own bytes.
    void expect_restored_all_but(const qvtest::FileExtent& lost) const {
        std::set<fs::path> wanted, found;
        for (const auto& f : files_)
            if (&f != &lost) wanted.insert(restored_copy(f));
        if (fs::exists(target()))
            for (const auto& entry : fs::recursive_directory_iterator(target()))
                if (entry.is_regular_file()) found.insert(entry.path());
        EXPECT_EQ(found, wanted);
        for (const auto& f : files_)
            if (&f != &lost && fs::exists(restored_copy(f))) {
                EXPECT_EQ(read_file(restored_copy(f)), read_file(host_of(f.name))) << f.name;
            }
    }

    fs::path root_;
    std::vector<qvtest::VolumeLayout> layouts_;
    std::vector<qvtest::FileExtent> files_;
};

// A name cut short by zeros, or changed into one the set does not hold, would restore a file
// the set never had: the record is passed over, its file named from the log, and nothing but
// the four other files is written.
TEST_F(OneDiskSets, RecordWhoseNameDoesNotHoldUpIsPassedOverAndItsFileNamed) {
    const qvtest::FileExtent& first = files_.front();
    const uint32_t name_at = first.first_offset + RecordName;
    const uint32_t name_length = first.record_bytes - RecordName - 1;
    ASSERT_GT(name_length, 12u);
    const auto flipped = [&](uint32_t at) {
        return std::string(1, static_cast<char>(layouts_[0].data[name_at + at] ^ 0x01));
    };
    const struct {
        const char* what;
        uint32_t at;
        std::string bytes;
    } cases[] = {
        {"zeroed from its first byte", 0, std::string(20, '\0')},
        {"cut short after the drive letter", 1, std::string(20, '\0')},
        {"cut short to the name of a folder on its way", 9, std::string(3, '\0')},
        {"a bit flipped in its last character", name_length - 1, flipped(name_length - 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(target());
        fs::copy_file(pristine(), disk(), fs::copy_options::overwrite_existing);
        patch(disk(), data_at(name_at + c.at), c.bytes);
        const auto run = restore();
        EXPECT_EQ(run.exit_status, 1) << run.output;
        EXPECT_NE(run.output.find("disk 1: a damaged file record was passed over"),
                  std::string::npos)
            << run.output;
        EXPECT_NE(run.output.find("not restored: " + restored_copy(first).string() + ": "),
                  std::string::npos)
            << run.output;
        EXPECT_NE(run.output.find("4 files restored, 1 failed."), std::string::npos) << run.output;
        expect_restored_all_but(first);
    }
}

// The disk 1 of a fresh one-disk set put among the disks of an older set is a stranger there:
// the older set is read from its other disks and what disk 1 held is named. (A backup that
// writes a smaller set over the older one's images leaves its disk 1's tracks behind it, and
// its set is the one read.)
TEST_F(OneDiskSets, FreshOneDiskSetPlacedAsDiskOneIsAStranger) {
    std::mt19937 gen(11);
    for (int i = 0; i < 8; ++i)
        write_file(root_ / "older-corpus" / ("part" + std::to_string(i) + ".bin"),
                   qvtest::sample_file(gen, 200000, qvtest::SampleKind::Noise, i));
    back_up(root_ / "older-corpus", root_ / "older", "2026-01-01 12:00:00");
    const auto older = qvtest::read_set_layouts(root_ / "older", media::DiskType::Kb720);
    ASSERT_GE(older.size(), 3u);
    auto older_files = qvtest::file_extents(older);
    older_files.pop_back(); // the log
    std::set<std::string> touched;
    for (const auto& f : older_files)
        if (f.touches(1, 0, UINT32_MAX)) touched.insert(f.name);

    fs::remove_all(root_ / "disks");
    fs::copy(root_ / "older", root_ / "disks");
    fs::copy_file(pristine(), disk(), fs::copy_options::overwrite_existing);
    const auto run = restore();
    EXPECT_NE(run.output.find("disk001.img holds disk 1 of another set"), std::string::npos)
        << run.output;
    const auto tally = qvtest::expect_restored_or_named(older_files, touched, run, target());
    EXPECT_EQ(tally.restored, older_files.size() - touched.size());
    EXPECT_FALSE(fs::exists(restored_copy(files_.front())));
}

// Without its log a set is listed from its records, in JSON as well: each file as the log would
// give it, less the ratio, which only the log knows.
TEST_F(OneDiskSets, JsonListingWithoutTheLogIsTheListingLessWhatOnlyTheLogKnows) {
    const auto list_json = [&](const std::string& name) {
        const fs::path out = root_ / (name + ".json");
        const auto run = run_program(
            {"/bin/sh", "-c",
             "\"$0\" --yes -d A -t 720K --disks \"$1\" --list --json >\"$2\" 2>\"$2.err\"",
             program_path("restore"), (root_ / "disks" / "disk%03d.img").string(), out.string()});
        return std::make_pair(run.exit_status, out);
    };
    const auto [whole_status, whole] = list_json("whole");
    ASSERT_EQ(whole_status, 0) << read_file(whole.string() + ".err");
    // A byte of the log's data flipped: its record stands, its CRC fails.
    const qvtest::FileExtent log = qvtest::file_extents(layouts_).back();
    const uint32_t log_data = log.first_offset + log.record_bytes;
    patch(disk(), data_at(log_data),
          std::string(1, static_cast<char>(layouts_[0].data[log_data] ^ 0xFF)));
    const auto [status, without_log] = list_json("without-log");
    EXPECT_EQ(status, 1);
    EXPECT_NE(read_file(without_log.string() + ".err").find("the set's log cannot be read"),
              std::string::npos)
        << read_file(without_log.string() + ".err");
    write_file(root_ / "compare.py",
               "import json, sys\n"
               "def objects(path):\n"
               "    *files, summary = [json.loads(l) for l in open(path, encoding='utf-8')]\n"
               "    return files, summary\n"
               "whole, whole_summary = objects(sys.argv[1])\n"
               "files, summary = objects(sys.argv[2])\n"
               "assert all(f['ratio'] is None for f in files), files\n"
               "for f in whole: f['ratio'] = None\n"
               "assert files == whole, (files, whole)\n"
               "assert summary['catalogue'] is None, summary\n"
               "for key in ('summary', 'files', 'bytes', 'disks'):\n"
               "    assert summary[key] == whole_summary[key], (key, summary, whole_summary)\n");
    const auto compared = run_program({"/usr/bin/python3", (root_ / "compare.py").string(),
                                       whole.string(), without_log.string()});
    EXPECT_EQ(compared.exit_status, 0) << compared.output << read_file(without_log);
}

} // namespace
