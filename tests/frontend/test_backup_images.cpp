// A backup whose images lie on a file system that cannot take them: the run names the image
// and the host's reason once and stops, and leaves no copy of a failed disk to fill it more.
// The image it was writing is called no disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "frontend/texts.h"
#include "tests/frontend/program_fixture.h"
#include "tests/support/small_file_system.h"

namespace {

namespace fs = std::filesystem;

class BackupImages : public qvtest::Programs {};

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
// ends where the backup stopped.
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
}

} // namespace
