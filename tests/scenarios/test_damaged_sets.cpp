// Damaged sets restored through the restore program: a flipped flag, zeroed sectors, a lost
// index, a disk of another set, a damaged first disk. Whatever the damage, every file whose
// bytes survive comes back byte for byte, every other file is named, and the run ends with
// exit 1, having read every disk it could.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>

#include "tests/scenarios/program_sets.h"
#include "tests/scenarios/set_layout.h"
#include "tests/support/program_runner.h"

namespace {

namespace fs = std::filesystem;
using qvtest::patch;
using qvtest::program_path;
using qvtest::run_program;

constexpr uint32_t SectorBytes = 512;
constexpr uint32_t DirectoryFileBytes = 4096;
constexpr uint32_t RecordLogFlag = 5;
constexpr int DisksWanted = 4;

using qvtest::disk_name;
using qvtest::host_of;
using qvtest::read_file;
using qvtest::write_file;

// Several hundred files of noise, text and runs, saved to a few 720K images.
void make_set(const fs::path& corpus, const fs::path& disks, uint32_t seed, int files,
              const std::vector<std::string>& extra = {}) {
    std::mt19937 gen(seed);
    const auto pick = [&](size_t below) {
        return std::uniform_int_distribution<size_t>(0, below - 1)(gen);
    };
    for (int i = 0; i < files; ++i) {
        const size_t size = pick(6) == 0 ? 30000 + pick(90000) : pick(9000);
        const std::string bytes =
            qvtest::sample_file(gen, size, static_cast<qvtest::SampleKind>(pick(3)), i);
        write_file(corpus / ("dir" + std::to_string(i % 5)) / ("file" + std::to_string(i) + ".dat"),
                   bytes);
    }
    fs::create_directories(disks);
    std::vector<std::string> argv{
        program_path("backup"),           "--yes", "-d", "A", "-t", "720K", "--disks",
        (disks / "disk%03d.img").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(corpus.string());
    const auto made = run_program(argv);
    ASSERT_EQ(made.exit_status, 0) << made.output;
}

class DamagedSets : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        shared_ = fs::temp_directory_path() / ("qv-damaged-" + std::to_string(::getpid()));
        fs::remove_all(shared_);
        make_set(shared_ / "corpus", shared_ / "disks", 1994, 330);
        // A second set of the same kind, for a stranger among the disks.
        qvtest::lay_disks_to_write_over(shared_ / "other", {shared_ / "disks"});
        make_set(shared_ / "other-corpus", shared_ / "other", 77, 330);
        // The second set enciphered, its password given through a file.
        write_file(password_file(), "a fine password\n");
        fs::permissions(password_file(), fs::perms::owner_read | fs::perms::owner_write);
        qvtest::lay_disks_to_write_over(shared_ / "enciphered",
                                        {shared_ / "disks", shared_ / "other"});
        make_set(shared_ / "other-corpus", shared_ / "enciphered", 77, 330,
                 {"--encrypt", "--password-file", password_file().string()});
    }
    static void TearDownTestSuite() { fs::remove_all(shared_); }
    static fs::path password_file() { return shared_ / "password"; }

    void SetUp() override {
        ASSERT_TRUE(fs::exists(shared_ / "disks" / disk_name(DisksWanted)))
            << "the set is too small";
        root_ = shared_ / testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(root_);
        fs::create_directories(root_);
        fs::copy(shared_ / "disks", root_ / "disks");
        read_layouts();
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path disk(int n) const { return root_ / "disks" / disk_name(n); }
    fs::path other_disk(int n) const { return shared_ / "other" / disk_name(n); }
    fs::path target() const { return root_ / "restored"; }
    const qvtest::VolumeLayout& layout(int n) const {
        return layouts_.at(static_cast<size_t>(n - 1));
    }
    // Byte offset in the image of byte `at` of disk n's data file.
    uint64_t data_at(int n, uint32_t at) const {
        return uint64_t{layout(n).first_data_lsn} * SectorBytes + at;
    }
    uint64_t directory_at(int n) const { return fs::file_size(disk(n)) - DirectoryFileBytes; }

    // Takes the enciphered set in place of the plain one.
    void use_enciphered_set() {
        fs::remove_all(root_ / "disks");
        fs::copy(shared_ / "enciphered", root_ / "disks");
        layouts_.clear();
        read_layouts();
    }
    void read_layouts() {
        layouts_ = qvtest::read_set_layouts(root_ / "disks", media::DiskType::Kb720);
        ASSERT_GE(layouts_.size(), 2u);
        files_ = qvtest::file_extents(layouts_);
        files_.pop_back(); // the log
    }

    std::set<std::string> touching(int n, uint32_t begin, uint32_t end) const {
        std::set<std::string> touched;
        for (const auto& f : files_)
            if (f.touches(static_cast<uint16_t>(n), begin, end)) touched.insert(f.name);
        return touched;
    }

    qvtest::ProgramResult restore(const std::vector<std::string>& extra = {}) {
        return qvtest::restore_720k(root_ / "disks", target(), extra);
    }

    void expect_restored_or_named(const std::set<std::string>& touched,
                                  const qvtest::ProgramResult& run) {
        const auto tally = qvtest::expect_restored_or_named(files_, touched, run, target());
        EXPECT_GE(tally.restored, files_.size() - touched.size());
    }

    static fs::path shared_;
    fs::path root_;
    std::vector<qvtest::VolumeLayout> layouts_;
    std::vector<qvtest::FileExtent> files_;
};

fs::path DamagedSets::shared_;

TEST_F(DamagedSets, LogFlagOnAnOrdinaryRecordIsDamageNotTheEnd) {
    const uint32_t record = layout(1).entries.at(layout(1).entries.size() / 2);
    patch(disk(1), data_at(1, record + RecordLogFlag), std::string(1, '\x01'));
    const auto run = restore();
    EXPECT_NE(run.output.find("disk 1: a damaged file record was passed over"), std::string::npos)
        << run.output;
    expect_restored_or_named(touching(1, record, record + 1), run);
}

// A flipped bit in a record's name leaves a good record for another name, whose data and CRC
// are whole: the file comes back under that name, and the log names the one the set lost (a
// seed of the damage campaign found it lost in silence, exit 0).
TEST_F(DamagedSets, FlippedByteInANameIsNamedFromTheLog) {
    const uint32_t record = layout(2).entries.at(layout(2).entries.size() / 2);
    const auto& lost =
        *std::find_if(files_.begin(), files_.end(), [&](const qvtest::FileExtent& f) {
            return f.first_volume == 2 && f.first_offset == record;
        });
    const uint32_t last_name_byte = record + lost.record_bytes - 2;
    patch(disk(2), data_at(2, last_name_byte),
          std::string(1, static_cast<char>(layout(2).data[last_name_byte] ^ 0x01)));
    const auto run = restore();
    EXPECT_EQ(run.exit_status, 1) << run.output;
    const fs::path copy = target() / host_of(lost.name).relative_path();
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_NE(run.output.find("not restored: " + copy.string() + ": "), std::string::npos)
        << run.output;
}

TEST_F(DamagedSets, ZeroedRecordsOnAMiddleDiskAreOneLineAndTheNextDiskIsRead) {
    const auto& entries = layout(2).entries;
    const uint32_t begin = entries.at(entries.size() / 2) / SectorBytes * SectorBytes;
    const uint32_t end = begin + 8 * SectorBytes;
    patch(disk(2), data_at(2, begin), std::string(end - begin, '\0'));
    const auto run = restore();
    expect_restored_or_named(touching(2, begin, end), run);
}

std::vector<std::string> extra_with(std::vector<std::string> extra, const std::string& more) {
    extra.push_back(more);
    return extra;
}

// A disk whose index is lost is read through record by record: the index alone costs nothing
// but the exit status. Cut in half, the last disk keeps its FAT, root directory and the front
// of its data file: every file there comes back, plain or enciphered, and what is cut off is
// counted for the disk.
TEST_F(DamagedSets, LostIndexIsWalkedRecordByRecord) {
    for (const bool enciphered : {false, true}) {
        SCOPED_TRACE(enciphered ? "enciphered" : "plain");
        std::vector<std::string> extra;
        if (enciphered) {
            use_enciphered_set();
            extra = {"--password-file", password_file().string()};
        }
        fs::remove_all(target());
        patch(disk(2), directory_at(2), std::string(DirectoryFileBytes, '\0'));
        auto run = restore(extra);
        EXPECT_NE(run.output.find("disk 2: its index is damaged"), std::string::npos) << run.output;
        expect_restored_or_named({}, run);

        fs::remove_all(target());
        const int last = static_cast<int>(layouts_.size());
        // Half of the image, or half of the data where they fill less of it.
        const uint64_t half =
            std::min<uint64_t>(fs::file_size(disk(last)) / 2,
                               data_at(last, static_cast<uint32_t>(layout(last).data.size() / 2))) /
            SectorBytes * SectorBytes;
        fs::resize_file(disk(last), half);
        run = restore(extra);
        const std::string counted = "disk " + std::to_string(last) + ": ";
        EXPECT_NE(run.output.find(counted + "its index is damaged"), std::string::npos)
            << run.output;
        EXPECT_NE(run.output.find(" bytes of its data cannot be read"), std::string::npos)
            << run.output;
        EXPECT_EQ(run.output.find(" skipped:"), std::string::npos) << run.output;
        // Touched: every file whose stream reaches past the cut; those wholly before it are back.
        const uint32_t cut = static_cast<uint32_t>(half - data_at(last, 0));
        auto touched = touching(last, cut, UINT32_MAX);
        const auto tally =
            qvtest::expect_restored_or_named(files_, touched, run, target(), counted);
        EXPECT_EQ(tally.restored, files_.size() - touched.size());
        // Without the log, a listing is what the records say.
        const auto listing = restore(extra_with(extra, "--list"));
        EXPECT_EQ(listing.exit_status, 1) << listing.output;
        EXPECT_NE(listing.output.find("the file records of its disks follow instead"),
                  std::string::npos)
            << listing.output;
        for (const auto& f : files_) {
            if (touched.count(f.name) == 0) {
                EXPECT_NE(listing.output.find(f.name + "\n"), std::string::npos) << f.name;
            }
        }

        fs::remove_all(root_ / "disks");
        fs::copy(shared_ / "disks", root_ / "disks");
        read_layouts();
    }
}

// A disk that cannot be used where it stands is passed over like a missing one and named; the
// first disk too, the set then being entered at the next disk that can be read.
TEST_F(DamagedSets, UnusableDiskIsPassedOverAndNamed) {
    const struct {
        const char* what;
        int disk;
        std::function<void()> damage;
        const char* line;
    } cases[] = {
        {"disk 3 of another set in its place", 3,
         [this] { fs::copy_file(other_disk(3), disk(3), fs::copy_options::overwrite_existing); },
         "disk003.img holds disk 3 of another set"},
        {"disk 2 of another set in place of disk 3", 3,
         [this] { fs::copy_file(other_disk(2), disk(3), fs::copy_options::overwrite_existing); },
         "disk003.img holds disk 2 of another set"},
        {"disk 1 of another set in place of disk 1", 1,
         [this] { fs::copy_file(other_disk(1), disk(1), fs::copy_options::overwrite_existing); },
         "disk001.img holds disk 1 of another set"},
        {"disk 2 again in place of disk 3", 3,
         [this] { fs::copy_file(disk(2), disk(3), fs::copy_options::overwrite_existing); },
         "disk003.img holds disk 2 of this set"},
        {"disk 1 with its boot sector zeroed", 1,
         [this] { patch(disk(1), 0, std::string(SectorBytes, '\0')); }, "disk 1 skipped"},
        {"disk 1 deleted", 1, [this] { fs::remove(disk(1)); }, "disk 1 skipped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root_ / "disks");
        fs::remove_all(target());
        fs::copy(shared_ / "disks", root_ / "disks");
        c.damage();
        const auto run = restore();
        EXPECT_NE(run.output.find(c.line), std::string::npos) << run.output;
        expect_restored_or_named(touching(c.disk, 0, UINT32_MAX), run);
    }
}

// The password that opened disk 1 fails disk 2's check: the check is damaged, the password is
// not wrong. The disk is passed over, not the whole restore stopped.
TEST_F(DamagedSets, DamagedPasswordCheckOnALaterDiskCostsOnlyThatDisk) {
    use_enciphered_set();
    ASSERT_GE(layouts_.size(), 3u);
    // Flipped, not set: the check's bytes differ from one set to the next.
    std::ifstream image(disk(2), std::ios::binary);
    image.seekg(static_cast<std::streamoff>(directory_at(2) + 1));
    const char check = static_cast<char>(image.get() ^ 0xFF);
    patch(disk(2), directory_at(2) + 1, std::string(1, check));
    const auto run = restore({"--password-file", password_file().string()});
    EXPECT_NE(run.output.find("disk 2: the password that opened"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("disk 2 skipped"), std::string::npos) << run.output;
    expect_restored_or_named(touching(2, 0, UINT32_MAX), run);
}

// With both copies of disk 2's FAT zeroed past their media bytes, DOS cannot follow the data
// file: the disk is passed over with its DOS error alone, not with the reason of an earlier,
// unrelated host call beside it.
TEST_F(DamagedSets, DiskDosCannotReadIsToldByOneCause) {
    constexpr uint32_t FatBytes = 6 * SectorBytes; // two copies of three sectors on a 720K disk
    constexpr uint32_t MediaBytes = 3;
    patch(disk(2), SectorBytes + MediaBytes, std::string(FatBytes - MediaBytes, '\0'));
    const auto run = restore();
    EXPECT_NE(run.output.find("DOS error 31 (General failure) ["), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("(General failure):"), std::string::npos) << run.output;
    expect_restored_or_named(touching(2, 0, UINT32_MAX), run);
}

// The last disk cut right after a file: the file's data, read a track's worth at a time, run
// into sectors past the cut, yet every byte of the file is there and the file comes back.
TEST_F(DamagedSets, FileEndingJustBeforeACutComesBack) {
    constexpr uint32_t TrackBytes = 9 * SectorBytes; // what a 720K disk's data are read by
    const int last = static_cast<int>(layouts_.size());
    const auto before_cut = std::find_if(files_.begin(), files_.end(), [&](const auto& f) {
        const uint32_t data = f.first_offset + f.record_bytes, end = f.end_offset;
        return f.first_volume == last && f.last_volume == last && end - data > 2 * TrackBytes &&
               (end - data) % TrackBytes < TrackBytes - 2 * SectorBytes;
    });
    ASSERT_NE(before_cut, files_.end());
    const uint64_t cut =
        (data_at(last, before_cut->end_offset) + SectorBytes - 1) / SectorBytes * SectorBytes;
    fs::resize_file(disk(last), cut);
    const auto run = restore();
    const auto touched = touching(last, static_cast<uint32_t>(cut - data_at(last, 0)), UINT32_MAX);
    EXPECT_EQ(touched.count(before_cut->name), 0u);
    const auto tally = qvtest::expect_restored_or_named(files_, touched, run, target(),
                                                        "disk " + std::to_string(last) + ": ");
    EXPECT_EQ(tally.restored, files_.size() - touched.size());
}

} // namespace
