// Image folders that hold more than one set, or files that are no disk: the programs read only
// the set whose disk 1 is there and write over nothing that is not a disk unless told to.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/host_files.h"
#include "tests/support/program_runner.h"

namespace {

namespace fs = std::filesystem;
using qvtest::program_path;
using qvtest::random_bytes;
using qvtest::read_file;
using qvtest::run_interactive;
using qvtest::run_program;
using qvtest::write_file;

constexpr size_t Disk720Bytes = 737280;
constexpr size_t LabelOffset = 0x2B, LabelBytes = 11, IdentityDigits = 8;
// Runs under a frozen clock: every run at one moment begins its set in the same two seconds.
constexpr const char* Moment = "2026-01-01 12:00:00";
constexpr const char* LaterMoment = "2026-01-01 12:00:10";
constexpr const char* LatestMoment = "2026-01-01 12:00:20";

std::string label_of(const fs::path& image) {
    return read_file(image).substr(LabelOffset, LabelBytes);
}

class DiskSets : public testing::Test {
  protected:
    void SetUp() override {
        root_ = qvtest::fresh_test_folder("qv-disk-sets");
        fs::create_directories(root_ / "disks");
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path disk(int n) const {
        char name[32];
        std::snprintf(name, sizeof name, "disk%03d.img", n);
        return root_ / "disks" / name;
    }
    fs::path target() const { return root_ / "restored"; }
    fs::path restored_of(const fs::path& original) const {
        return target() / original.relative_path();
    }

    std::vector<std::string> command(const std::string& program,
                                     std::vector<std::string> extra) const {
        std::vector<std::string> argv{program_path(program),
                                      "--yes",
                                      "-d",
                                      "A",
                                      "-t",
                                      "720K",
                                      "--disks",
                                      (root_ / "disks" / "disk%03d.img").string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }
    qvtest::ProgramResult backup(const fs::path& tree, std::vector<std::string> extra = {},
                                 const char* moment = Moment) const {
        extra.push_back(tree.string());
        return qvtest::run_program_at(command("backup", extra), moment);
    }
    qvtest::ProgramResult restore(std::vector<std::string> extra) const {
        return run_program(command("restore", extra));
    }
    // Restores the whole set and checks that exactly these files come back, byte for byte.
    void expect_restored_exactly(const std::vector<fs::path>& files) {
        fs::remove_all(target());
        const auto run = restore({"--to", target().string()});
        EXPECT_EQ(run.exit_status, 0) << run.output;
        size_t found = 0;
        for (const auto& entry : fs::recursive_directory_iterator(target()))
            if (entry.is_regular_file()) ++found;
        EXPECT_EQ(found, files.size()) << run.output;
        for (const auto& f : files)
            EXPECT_TRUE(read_file(restored_of(f)) == read_file(f)) << f;
    }

    fs::path root_;
};

// A three-disk set, then a one-disk set and a three-disk set again, into the same images, at
// one moment or a little later: every run writes its own set, the images the one-disk set did
// not reach are named and left alone, and restore reads only the set on disk 1.
TEST_F(DiskSets, SetsOfOneFolderKeepApart) {
    const fs::path big = root_ / "big", small = root_ / "small";
    write_file(big / "noise.bin", random_bytes(1500000, 11));
    write_file(small / "a.txt", "the newer set\n");
    const struct {
        const char *second, *third;
    } moments[] = {{LaterMoment, LatestMoment}, {Moment, Moment}};
    for (const auto& at : moments) {
        SCOPED_TRACE(at.second);
        fs::remove_all(root_ / "disks");
        fs::create_directories(root_ / "disks");
        const auto first = backup(big);
        ASSERT_EQ(first.exit_status, 0) << first.output;
        ASSERT_TRUE(fs::exists(disk(3)) && !fs::exists(disk(4))) << first.output;
        const std::string old_disk2 = read_file(disk(2)), old_disk3 = read_file(disk(3));

        const auto second = backup(small, {}, at.second);
        ASSERT_EQ(second.exit_status, 0) << second.output;
        EXPECT_NE(second.output.find("older set"), std::string::npos) << second.output;
        EXPECT_NE(second.output.find(disk(2).string()), std::string::npos) << second.output;
        EXPECT_NE(second.output.find(disk(3).string()), std::string::npos) << second.output;
        EXPECT_TRUE(read_file(disk(2)) == old_disk2 && read_file(disk(3)) == old_disk3)
            << "an older set's disk changed";
        EXPECT_NE(label_of(disk(1)).substr(0, IdentityDigits),
                  label_of(disk(2)).substr(0, IdentityDigits));

        const auto listing = restore({"--list"});
        EXPECT_EQ(listing.exit_status, 0) << listing.output;
        EXPECT_NE(listing.output.find("a.txt"), std::string::npos) << listing.output;
        EXPECT_EQ(listing.output.find("noise.bin"), std::string::npos) << listing.output;
        fs::remove_all(target());
        const auto selected = restore({"--to", target().string(), "A.TXT"});
        EXPECT_EQ(selected.exit_status, 0) << selected.output;
        EXPECT_EQ(read_file(restored_of(small / "a.txt")), "the newer set\n") << selected.output;
        expect_restored_exactly({small / "a.txt"});

        // Disk 1 now carries the second identity and disks 2 and 3 the first: the third set
        // takes neither.
        const auto third = backup(big, {}, at.third);
        ASSERT_EQ(third.exit_status, 0) << third.output;
        EXPECT_EQ(label_of(disk(3)).substr(0, IdentityDigits),
                  label_of(disk(1)).substr(0, IdentityDigits));
        expect_restored_exactly({big / "noise.bin"});
    }
}

// What may sit where a disk image belongs: a disk (missing, empty, blank, FAT), or, only when
// --overwrite-disks says so, anything else.
TEST_F(DiskSets, OnlyDisksAreWrittenOverUnasked) {
    const fs::path tree = root_ / "tree";
    write_file(tree / "one.bin", random_bytes(600000, 21));
    write_file(tree / "two.bin", random_bytes(600000, 22)); // the set needs two disks
    std::string text_page(Disk720Bytes, 'x');
    text_page[100] = 'y';
    const struct Case {
        const char* what;
        int disk;
        std::string bytes; // the file put there first
        const char* make;  // or a command making it ("%s" the image)
        bool overwrite_disks;
        bool used;
    } cases[] = {
        {"a stray small file", 1, std::string(1000, 's'), nullptr, false, false},
        {"a stray small file as disk 2", 2, random_bytes(1000, 3), nullptr, false, false},
        {"a floppy-sized file that is not blank", 1, text_page, nullptr, false, false},
        {"a stray file with --overwrite-disks", 1, std::string(1000, 's'), nullptr, true, true},
        {"an empty file", 1, "", nullptr, false, true},
        {"a blank image of format fill", 2, std::string(Disk720Bytes, '\xF6'), nullptr, false,
         true},
        {"a truncated blank image", 1, "", "truncate -s 737280 %s", false, true},
        {"an empty FAT image", 2, "", "mkfs.fat -C %s 720 >/dev/null 2>&1", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root_ / "disks");
        fs::create_directories(root_ / "disks");
        if (c.make != nullptr) {
            char command[512];
            std::snprintf(command, sizeof command, c.make, disk(c.disk).c_str());
            ASSERT_EQ(std::system(command), 0);
        } else {
            write_file(disk(c.disk), c.bytes);
        }
        const std::string before = read_file(disk(c.disk));
        std::vector<std::string> extra;
        if (c.overwrite_disks) extra.push_back("--overwrite-disks");
        const auto run = backup(tree, extra);
        if (!c.used) {
            EXPECT_EQ(run.exit_status, 3) << run.output;
            EXPECT_NE(run.output.find("'" + disk(c.disk).string() + "' is not a disk image"),
                      std::string::npos)
                << run.output;
            EXPECT_TRUE(read_file(disk(c.disk)) == before) << "the file was written over";
            continue;
        }
        EXPECT_EQ(run.exit_status, 0) << run.output;
        expect_restored_exactly({tree / "one.bin", tree / "two.bin"});
    }
}

TEST_F(DiskSets, StrayFileIsWrittenOverWhenTheUserSaysSo) {
    const fs::path tree = root_ / "tree";
    write_file(tree / "a.txt", "asked first\n");
    write_file(disk(1), std::string(1000, 's'));
    auto argv = command("backup", {tree.string()});
    argv.erase(argv.begin() + 1); // no --yes: the question is asked
    const auto run = run_interactive(argv, {{"Do you want to overwrite this disk? ", "y"}});
    EXPECT_EQ(run.exit_status, 0) << run.output;
    EXPECT_NE(run.output.find("is not a disk image"), std::string::npos) << run.output;
    expect_restored_exactly({tree / "a.txt"});
}

} // namespace
