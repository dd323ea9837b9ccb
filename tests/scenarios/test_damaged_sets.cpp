// Damaged sets restored through the restore program: a flipped flag, zeroed sectors, a lost
// index, a disk of another set, a damaged first disk. Whatever the damage, every file whose
// bytes survive comes back byte for byte, every other file is named, and the run ends with
// exit 1, having read every disk it could.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "tests/scenarios/program_sets.h"
#include "tests/scenarios/set_layout.h"
#include "tests/support/program_runner.h"

namespace {

namespace fs = std::filesystem;
using qvtest::program_path;
using qvtest::run_program;

constexpr uint32_t SectorBytes = 512;
constexpr uint32_t DirectoryFileBytes = 4096;
constexpr uint32_t RecordLogFlag = 5;
constexpr int DisksWanted = 4;

void patch(const fs::path& image, uint64_t at, const std::string& bytes) {
    std::fstream file(image, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(at));
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

using qvtest::disk_name;
using qvtest::host_of;
using qvtest::read_file;
using qvtest::write_file;

// Several hundred files of noise, text and runs, saved to a few 720K images.
void make_set(const fs::path& corpus, const fs::path& disks, uint32_t seed, int files,
              const std::vector<std::string>& extra = {}) {
    std::mt19937 gen(seed);
    const auto pick = [&](size_t below) { return std::uniform_int_distribution<size_t>(0, below - 1)(gen); };
    for (int i = 0; i < files; ++i) {
        const size_t size = pick(6) == 0 ? 30000 + pick(90000) : pick(9000);
        std::string bytes(size, '\0');
        switch (pick(3)) {
        case 0:
            for (auto& c : bytes) c = static_cast<char>(gen());
            break;
        case 1:
            for (size_t k = 0; k < size; ++k) bytes[k] = "floppy disk track sector\n"[(k + i) % 25];
            break;
        default:
            for (size_t k = 0; k < size; ++k) bytes[k] = static_cast<char>('a' + (k / 300 + i) % 26);
        }
        write_file(corpus / ("dir" + std::to_string(i % 5)) / ("file" + std::to_string(i) + ".dat"), bytes);
    }
    fs::create_directories(disks);
    std::vector<std::string> argv{program_path("backup"), "--yes", "-d", "A", "-t", "720K", "--disks",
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
        // A second set of the same kind, for a stranger among the disks. Set identities count
        // in two-second steps.
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        make_set(shared_ / "other-corpus", shared_ / "other", 77, 330);
        // The second set enciphered, its password given through a file.
        write_file(password_file(), "a fine password\n");
        fs::permissions(password_file(), fs::perms::owner_read | fs::perms::owner_write);
        make_set(shared_ / "other-corpus", shared_ / "enciphered", 77, 330,
                 {"--encrypt", "--password-file", password_file().string()});
    }
    static void TearDownTestSuite() { fs::remove_all(shared_); }
    static fs::path password_file() { return shared_ / "password"; }

    void SetUp() override {
        ASSERT_TRUE(fs::exists(shared_ / "disks" / disk_name(DisksWanted))) << "the set is too small";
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
    const qvtest::VolumeLayout& layout(int n) const { return layouts_.at(static_cast<size_t>(n - 1)); }
    // Byte offset in the image of byte `at` of disk n's data file.
    uint64_t data_at(int n, uint32_t at) const { return uint64_t{layout(n).first_data_lsn} * SectorBytes + at; }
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
        files_.pop_back();  // the log
    }

    std::set<std::string> touching(int n, uint32_t begin, uint32_t end) const {
        std::set<std::string> touched;
        for (const auto& f : files_)
            if (f.touches(static_cast<uint16_t>(n), begin, end)) touched.insert(f.name);
        return touched;
    }

    qvtest::ProgramResult restore(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{program_path("restore"), "--yes", "-d", "A", "-t", "720K", "--disks",
                                      (root_ / "disks" / "disk%03d.img").string(), "--to", target().string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run_program(argv);
    }

    void expect_restored_or_named(const std::set<std::string>& touched, const qvtest::ProgramResult& run) {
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
    EXPECT_NE(run.output.find("disk 1: a damaged file record was passed over"), std::string::npos) << run.output;
    expect_restored_or_named(touching(1, record, record + 1), run);
}

TEST_F(DamagedSets, ZeroedRecordsOnAMiddleDiskAreOneLineAndTheNextDiskIsRead) {
    const auto& entries = layout(2).entries;
    const uint32_t begin = entries.at(entries.size() / 2) / SectorBytes * SectorBytes;
    const uint32_t end = begin + 8 * SectorBytes;
    patch(disk(2), data_at(2, begin), std::string(end - begin, '\0'));
    const auto run = restore();
    expect_restored_or_named(touching(2, begin, end), run);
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
            std::min<uint64_t>(fs::file_size(disk(last)) / 2, data_at(last, static_cast<uint32_t>(layout(last).data.size() / 2))) /
            SectorBytes * SectorBytes;
        fs::resize_file(disk(last), half);
        run = restore(extra);
        const std::string counted = "disk " + std::to_string(last) + ": ";
        EXPECT_NE(run.output.find(counted + "its index is damaged"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find(" bytes of its data cannot be read"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find(" skipped:"), std::string::npos) << run.output;
        // Touched: every file whose stream reaches past the cut; those wholly before it are back.
        const uint32_t cut = static_cast<uint32_t>(half - data_at(last, 0));
        auto touched = touching(last, cut, UINT32_MAX);
        const auto tally = qvtest::expect_restored_or_named(files_, touched, run, target(), counted);
        EXPECT_EQ(tally.restored, files_.size() - touched.size());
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
    patch(disk(2), directory_at(2) + 1, std::string(1, '\x5A'));
    const auto run = restore({"--password-file", password_file().string()});
    EXPECT_NE(run.output.find("disk 2: the password that opened"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("disk 2 skipped"), std::string::npos) << run.output;
    expect_restored_or_named(touching(2, 0, UINT32_MAX), run);
}

// A seeded campaign of damage to copies of the two sets: a flipped byte, zeroed sectors, a disk
// cut short, missing, given twice, swapped with another or taken from another set. Each restore
// runs under a time limit; the table counts the runs, the hangs, the files silently wrong (exit
// 0 with a loss, or other bytes under the file's own name) and the losses named nowhere. A few
// seeds run in every suite; QV_SOAK=1 runs 2,000 and QV_SOAK=n runs n.
enum class Damage : uint8_t { FlipByte, ZeroSectors, CutShort, Missing, Twice, Swapped, Stranger, Count };

struct CampaignTotals {
    size_t runs = 0, hangs = 0, silent = 0, unnamed = 0, lost = 0, restored = 0;
};

TEST_F(DamagedSets, SeededDamageCampaign) {
    const char* soak = std::getenv("QV_SOAK");
    const long asked = soak != nullptr ? std::strtol(soak, nullptr, 10) : 0;
    const uint32_t runs = asked > 1 ? static_cast<uint32_t>(asked) : soak != nullptr ? 2000 : 12;
    static const char* const names[] = {"flipped byte", "zeroed sectors", "cut short", "missing",
                                        "given twice", "swapped", "of another set"};
    CampaignTotals by_kind[static_cast<size_t>(Damage::Count)];
    for (uint32_t seed = 1; seed <= runs; ++seed) {
        std::mt19937 gen(seed);
        const auto pick = [&](size_t below) { return std::uniform_int_distribution<size_t>(0, below - 1)(gen); };
        const bool enciphered = pick(2) == 0;
        fs::remove_all(root_ / "disks");
        fs::remove_all(target());
        if (enciphered) {
            use_enciphered_set();
        } else {
            fs::copy(shared_ / "disks", root_ / "disks");
            layouts_.clear();
            read_layouts();
        }
        const int disks = static_cast<int>(layouts_.size());
        const auto kind = static_cast<Damage>(pick(static_cast<size_t>(Damage::Count)));
        int n = 1 + static_cast<int>(pick(static_cast<size_t>(disks)));
        SCOPED_TRACE(std::string("seed ") + std::to_string(seed) + ": " + names[static_cast<size_t>(kind)] +
                     " on disk " + std::to_string(n) + (enciphered ? ", enciphered" : ""));
        std::set<std::string> touched = touching(n, 0, UINT32_MAX);
        const uint64_t image_size = fs::file_size(disk(n));
        const uint64_t data_begin = data_at(n, 0), data_end = data_at(n, static_cast<uint32_t>(layout(n).data.size()));
        // Damage inside the data file touches the files there; anywhere else, the whole disk.
        const auto touch_bytes = [&](uint64_t begin, uint64_t end) {
            touched.clear();
            if (begin >= data_begin && end <= data_end)
                touched = touching(n, static_cast<uint32_t>(begin - data_begin), static_cast<uint32_t>(end - data_begin));
            else
                touched = touching(n, 0, UINT32_MAX);
        };
        switch (kind) {
        case Damage::FlipByte: {
            const uint64_t at = pick(image_size);
            patch(disk(n), at, std::string(1, static_cast<char>(read_file(disk(n))[at] ^ (1 << pick(8)))));
            touch_bytes(at, at + 1);
            break;
        }
        case Damage::ZeroSectors: {
            const uint64_t count = 1 + pick(16);
            const uint64_t at = pick(image_size / SectorBytes - count) * SectorBytes;
            patch(disk(n), at, std::string(count * SectorBytes, '\0'));
            touch_bytes(at, at + count * SectorBytes);
            break;
        }
        case Damage::CutShort: fs::resize_file(disk(n), pick(image_size / SectorBytes) * SectorBytes); break;
        case Damage::Missing: fs::remove(disk(n)); break;
        case Damage::Twice:
            if (n == 1) n = 2, touched = touching(2, 0, UINT32_MAX);
            fs::copy_file(disk(n - 1), disk(n), fs::copy_options::overwrite_existing);
            break;
        case Damage::Swapped: {
            const int m = n == disks ? n - 1 : n + 1;
            fs::rename(disk(n), root_ / "swap.img");
            fs::rename(disk(m), disk(n));
            fs::rename(root_ / "swap.img", disk(m));
            for (const auto& name : touching(m, 0, UINT32_MAX)) touched.insert(name);
            break;
        }
        case Damage::Stranger:
            fs::copy_file(other_disk(std::min(n, 3)), disk(n), fs::copy_options::overwrite_existing);
            break;
        case Damage::Count: break;
        }
        std::vector<std::string> argv{"/usr/bin/timeout", "120", program_path("restore"), "--yes", "-d", "A", "-t",
                                      "720K", "--disks", (root_ / "disks" / "disk%03d.img").string(), "--to",
                                      target().string()};
        if (enciphered) argv.insert(argv.end(), {"--password-file", password_file().string()});
        const auto run = run_program(argv);
        CampaignTotals& t = by_kind[static_cast<size_t>(kind)];
        ++t.runs;
        if (run.exit_status == 124) {
            ++t.hangs;
            ADD_FAILURE() << "the restore did not end";
            continue;
        }
        bool any_lost = false;
        for (const auto& f : files_) {
            const fs::path original = host_of(f.name);
            const fs::path copy = target() / original.relative_path();
            const bool named = run.output.find("not restored: " + f.name + ":") != std::string::npos;
            if (fs::exists(copy) && !named) {
                if (read_file(copy) == read_file(original)) {
                    ++t.restored;
                    continue;
                }
                ++t.silent;
                ADD_FAILURE() << f.name << " restored with other bytes and not named";
                continue;
            }
            any_lost = true;
            ++t.lost;
            if (!named) ++t.unnamed;
            EXPECT_TRUE(touched.count(f.name) != 0 || named) << f.name << " lost away from the damage, unnamed";
        }
        if (any_lost && run.exit_status == 0) {
            ++t.silent;
            ADD_FAILURE() << "exit 0 with files lost:\n" << run.output;
        }
    }
    std::printf("%-16s %6s %6s %7s %8s %8s %9s\n", "damage", "runs", "hangs", "silent", "unnamed", "lost", "restored");
    CampaignTotals all;
    for (size_t k = 0; k < static_cast<size_t>(Damage::Count); ++k) {
        const CampaignTotals& t = by_kind[k];
        std::printf("%-16s %6zu %6zu %7zu %8zu %8zu %9zu\n", names[k], t.runs, t.hangs, t.silent, t.unnamed, t.lost,
                    t.restored);
        all.runs += t.runs, all.hangs += t.hangs, all.silent += t.silent, all.unnamed += t.unnamed;
        all.lost += t.lost, all.restored += t.restored;
    }
    std::printf("%-16s %6zu %6zu %7zu %8zu %8zu %9zu\n", "all", all.runs, all.hangs, all.silent, all.unnamed, all.lost,
                all.restored);
}

}  // namespace
