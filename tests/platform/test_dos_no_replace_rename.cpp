// A rename that replaces nothing, made each way a file system may allow: with the host's
// no-replace flag, by a link under the new name, or by a check just before a plain rename.
// Each way moves a free name whole, refuses a taken one leaving both files as they were, and
// moves folders, whose refusal of a link does not make the run give up that way.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/platform/dos_test_fixture.h"

namespace {

namespace fs = std::filesystem;
using dos::Error;
using dos::NoReplaceRename;

class DosNoReplaceRename : public DosTest, public testing::WithParamInterface<NoReplaceRename> {
  protected:
    void SetUp() override {
        DosTest::SetUp();
        fs::create_directories(host("target"));
        ASSERT_TRUE(dos::map_confined_drive('R', host("target").string()));
        pc::current().dos().no_replace_rename = GetParam();
    }
    static nlink_t links_of(const fs::path& path) {
        struct stat status {};
        return ::lstat(path.c_str(), &status) == 0 ? status.st_nlink : 0;
    }
};

TEST_P(DosNoReplaceRename, AFreeNameIsTakenAndATakenOneRefused) {
    // The confined drive a restore writes through, and an ordinary one reached by host paths.
    for (const std::string drive : {"R:", "D:"}) {
        SCOPED_TRACE(drive);
        const std::string folder = drive == "R:" ? "target/" : "";
        const auto dos_path = [&](const char* name) { return drive + "\\" + name; };
        write_host(folder + "new.part", "restored");
        make_read_only(folder + "new.part");
        write_host(folder + "kept.txt", "old");

        EXPECT_EQ(dos::rename(dos_path("new.part").c_str(), dos_path("kept.txt").c_str()).error,
                  Error::FileExists);
        EXPECT_EQ(read_host(folder + "kept.txt"), "old");
        EXPECT_EQ(read_host(folder + "new.part"), "restored");
        // Names are exact on the host: another case is another, free name.
        ASSERT_EQ(dos::rename(dos_path("new.part").c_str(), dos_path("KEPT.TXT").c_str()).error,
                  Error::None);
        EXPECT_EQ(read_host(folder + "KEPT.TXT"), "restored");
        EXPECT_EQ(links_of(host(folder + "KEPT.TXT")), 1u);
        EXPECT_FALSE(fs::exists(host(folder + "new.part")));
        EXPECT_EQ(read_host(folder + "kept.txt"), "old");
        EXPECT_EQ(dos::rename(dos_path("gone.part").c_str(), dos_path("x.txt").c_str()).error,
                  Error::FileNotFound);
    }
    EXPECT_EQ(pc::current().dos().no_replace_rename, GetParam());
}

TEST_P(DosNoReplaceRename, FoldersAreMovedButNeverOntoATakenName) {
    write_host("target/sub/in.txt", "inside");
    fs::create_directories(host("target/taken"));
    EXPECT_EQ(dos::rename("R:\\sub", "R:\\taken").error, Error::FileExists);
    EXPECT_EQ(read_host("target/sub/in.txt"), "inside");
    ASSERT_EQ(dos::rename("R:\\sub", "R:\\moved").error, Error::None);
    EXPECT_EQ(read_host("target/moved/in.txt"), "inside");
    EXPECT_FALSE(fs::exists(host("target/sub")));
    // Moved into itself, a folder is refused as the flag is by a file system without it; and
    // a folder is never linked. Neither refusal is a reason to give up a way for the files.
    EXPECT_NE(dos::rename("R:\\moved", "R:\\moved\\inner").error, Error::None);
    EXPECT_EQ(read_host("target/moved/in.txt"), "inside");
    EXPECT_EQ(pc::current().dos().no_replace_rename, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Ways, DosNoReplaceRename,
                         testing::Values(NoReplaceRename::Flag, NoReplaceRename::Link,
                                         NoReplaceRename::CheckedRename),
                         [](const testing::TestParamInfo<NoReplaceRename>& way) {
                             switch (way.param) {
                             case NoReplaceRename::Flag:
                                 return "Flag";
                             case NoReplaceRename::Link:
                                 return "Link";
                             case NoReplaceRename::CheckedRename:
                                 return "CheckedRename";
                             }
                             return "Unknown";
                         });

} // namespace
