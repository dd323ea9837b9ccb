// A backup whose images lie on a file system that cannot take them: the run names the image
// and the host's reason once and stops, and leaves no copy of a failed disk to fill it more.
// The image it was writing is called no disk, and a listing of the set goes on without it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "frontend/texts.h"
#include "tests/frontend/program_fixture.h"
#include "tests/support/small_file_system.h"

namespace {

namespace fs = std::filesystem;

class BackupImages : public qvtest::Programs {};

// The log is written in the run's scratch folder: a --temp-dir that fills up is told with the
// host's reason, and the run stops.
TEST_F(BackupImages, AFullScratchFolderIsToldWithTheHostsReason) {
    // Some 2,000 lines of the log, several times what the folder takes.
    for (int i = 0; i < 2000; ++i)
        write_file(source() / ("f" + std::to_string(i) + ".txt"), "x");
    qvtest::SmallFileSystem file_system(root_ / "scratch", "size=64k");
    if (!file_system.mounted()) GTEST_SKIP() << "no permission to mount a small file system here";
    const auto run = backup({"--temp-dir", (root_ / "scratch").string(), source().string()});
    EXPECT_EQ(run.exit_status, 3) << run.output;
    const size_t said = run.output.find("cannot write the log file '");
    ASSERT_NE(said, std::string::npos) << run.output;
    EXPECT_NE(run.output.find("': " + std::string(std::strerror(ENOSPC)), said), std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find(texts::BackupComplete), std::string::npos) << run.output;
}

TEST_F(BackupImages, AFullImageFolderIsNamedOnceWithTheHostsReason) {
    for (int i = 0; i < 3; ++i)
        write_file(source() / ("r" + std::to_string(i) + ".bin"), random_bytes(700'000, 30 + i));
    // Room for one 720K image and a part of the next.
    qvtest::SmallFileSystem file_system(root_ / "disks", "size=1100k");
    if (!file_system.mounted()) GTEST_SKIP() << "no permission to mount a small file system here";

    const auto run = backup({source().string()});
    EXPECT_EQ(run.exit_status, 3) << run.output;
    EXPECT_NE(run.output.find("backup: cannot write disk image '" + disk(2).string() +
                              "': No space left on device"),
              std::string::npos)
        << run.output;
    // The disk did not fail: none of the floppy's own causes is given.
    for (const char* misleading : {"bad sector", "media type", "not usable", "BIOS error"})
        EXPECT_EQ(run.output.find(misleading), std::string::npos) << misleading << run.output;
    EXPECT_FALSE(fs::exists(disk(2).string() + ".bad"));
    EXPECT_EQ(run.output.find(texts::BackupComplete), std::string::npos) << run.output;
}

// The host stops taking the image part-way (a file size limit is a full folder that needs no
// mount): the disk being written was never closed, so it is named as no disk, not as one that
// ends where the backup stopped, and a listing names it and says the log cannot be read.
TEST_F(BackupImages, AnImageTheHostCutShortIsNamedAsNoDisk) {
    write_file(source() / "a.bin", random_bytes(600'000, 40));
    const auto run =
        qvtest::run_program({"/usr/bin/prlimit", "--fsize=400000", qvtest::program_path("backup"),
                             "--yes", "-t", "720K", "--disks", disks(), source().string()});
    EXPECT_EQ(run.exit_status, 3) << run.output;
    ASSERT_LT(fs::file_size(disk(1)), 737'280u) << run.output;
    EXPECT_NE(run.output.find("backup: disk image '" + disk(1).string() +
                              "' could not be written whole ("),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("); it is not a readable disk"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("ends where the backup stopped"), std::string::npos) << run.output;
    // The host's own reason, in every line that gives one: a limit, not a full disk.
    EXPECT_NE(run.output.find(std::strerror(EFBIG)), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find(std::strerror(ENOSPC)), std::string::npos) << run.output;

    const auto listed = restore({"--list"});
    EXPECT_EQ(listed.exit_status, 1) << listed.output;
    EXPECT_EQ(qvtest::count_of(listed.output, "disk image '" + disk(1).string() + "'"), 1u)
        << listed.output;
    EXPECT_NE(listed.output.find("the set's log cannot be read"), std::string::npos)
        << listed.output;
    EXPECT_EQ(listed.output.find(texts::RestoreCancelled), std::string::npos) << listed.output;
}

// The set's last image is what a full folder leaves of a disk: its label and what reached it
// before the host stopped taking it. The log on it is lost, but the other disks' records are
// listed, the image is named once, and the listing says it is incomplete.
TEST_F(BackupImages, AListingGoesOnWithoutALastImageCutShort) {
    for (int i = 1; i <= 3; ++i)
        write_file(source() / ("r" + std::to_string(i) + ".bin"), random_bytes(600'000, 50 + i));
    write_file(source() / "small", "small\n");
    ASSERT_EQ(backup({source().string()}).exit_status, 0);
    ASSERT_TRUE(fs::exists(disk(3)));
    ASSERT_FALSE(fs::exists(disk(4)));
    const std::string closed = read_file(disk(3));
    // The FAT and root folder are written when the disk is closed; until then they hold what
    // the format filled them with.
    const auto le16 = [&](size_t at) {
        return static_cast<size_t>(static_cast<uint8_t>(closed[at])) |
               static_cast<size_t>(static_cast<uint8_t>(closed[at + 1])) << 8;
    };
    const size_t system_end =
        (le16(0x0E) + static_cast<uint8_t>(closed[0x10]) * le16(0x16)) * 512 + le16(0x11) * 32;
    std::string never_closed = closed.substr(0, 400'000);
    std::fill(never_closed.begin() + 512, never_closed.begin() + static_cast<long>(system_end),
              '\xF6');
    const struct {
        const char* cut;
        std::string image;
    } cases[] = {
        {"after its boot sector", closed.substr(0, 512)},
        {"in its data, never closed", never_closed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cut);
        write_file(disk(3), c.image);
        const auto listed = restore({"--list"});
        EXPECT_EQ(listed.exit_status, 1) << listed.output;
        EXPECT_EQ(qvtest::count_of(listed.output, "disk image '" + disk(3).string() + "'"), 1u)
            << listed.output;
        for (const char* name : {"r1.bin\n", "r2.bin\n", "r3.bin\n"})
            EXPECT_NE(listed.output.find(name), std::string::npos) << name << listed.output;
        // Its record was on the disk that is lost.
        EXPECT_EQ(listed.output.find("small\n"), std::string::npos) << listed.output;
        EXPECT_EQ(listed.output.find(texts::RestoreCancelled), std::string::npos) << listed.output;
    }
}

} // namespace
