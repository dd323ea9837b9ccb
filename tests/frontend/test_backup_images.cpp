// A backup whose images lie on a file system that cannot take them: the run names the image
// and the host's reason once and stops, and leaves no copy of a failed disk to fill it more.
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

} // namespace
