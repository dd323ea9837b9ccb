// Files made without a name on a confined drive: nothing of them is in the folder until they
// are renamed, a name that is taken is refused unless it may be replaced, and a removed one
// leaves nothing.
#include <sys/stat.h>

#include <filesystem>
#include <iterator>
#include <set>
#include <string>

#include "tests/platform/dos_test_fixture.h"

namespace {

namespace fs = std::filesystem;
using dos::Error;

// Each case naming the file by its handle and through its /proc entry, the way taken where
// the host refuses the former to a program without the privilege.
class DosUnnamed : public DosTest, public testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        DosTest::SetUp();
        fs::create_directories(host("target/sub"));
        ASSERT_TRUE(dos::map_confined_drive('R', host("target").string()));
        ASSERT_TRUE(dos::write_files_behind('R'));
        ASSERT_TRUE(dos::make_files_unnamed('R'));
        pc::current().dos().naming_by_handle_refused = GetParam();
    }
    // Makes a file under path with the text, closed; false when it could not be made.
    bool make(const char* path, const std::string& text, uint16_t attributes = 0) {
        const dos::Result made = dos::create(path, attributes);
        if (!made.ok()) return false;
        const auto handle = static_cast<uint16_t>(made.value);
        const bool wrote =
            dos::write(handle, text.data(), static_cast<uint16_t>(text.size())).value ==
            text.size();
        return dos::close(handle).ok() && wrote;
    }
    std::set<std::string> names_in(const std::string& relative) const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(host(relative)))
            names.insert(entry.path().filename().string());
        return names;
    }
};

TEST_P(DosUnnamed, AFileIsSeenOnlyUnderTheNameItIsGiven) {
    ASSERT_TRUE(make("R:\\sub\\.part1", "whole and checked"));
    EXPECT_TRUE(names_in("target/sub").empty());
    ASSERT_EQ(dos::rename("R:\\sub\\.part1", "R:\\sub\\file.txt", false).error, Error::None);
    EXPECT_EQ(names_in("target/sub"), std::set<std::string>{"file.txt"});
    EXPECT_EQ(read_host("target/sub/file.txt"), "whole and checked");
    // Named once, the path it was made under stands for nothing any more.
    EXPECT_EQ(dos::rename("R:\\sub\\.part1", "R:\\sub\\again.txt", false).error,
              Error::FileNotFound);

    ASSERT_TRUE(make("R:\\sub\\.part2", "kept as it was", dos::attr::ReadOnly));
    ASSERT_EQ(dos::rename("R:\\sub\\.part2", "R:\\sub\\locked.txt", false).error, Error::None);
    struct stat status {};
    ASSERT_EQ(::stat(host("target/sub/locked.txt").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH), 0u);
    EXPECT_EQ(status.st_nlink, 1u);
}

TEST_P(DosUnnamed, ATakenNameIsReplacedOnlyWhenAllowed) {
    write_host("target/sub/taken.txt", "precious");
    ASSERT_TRUE(make("R:\\sub\\.part", "new"));
    EXPECT_EQ(dos::rename("R:\\sub\\.part", "R:\\sub\\taken.txt", false).error, Error::FileExists);
    EXPECT_EQ(read_host("target/sub/taken.txt"), "precious");
    // Still held: it can go under another name, or replace the taken one when allowed.
    ASSERT_EQ(dos::rename("R:\\sub\\.part", "R:\\sub\\taken.txt.damaged", false).error,
              Error::None);
    EXPECT_EQ(read_host("target/sub/taken.txt.damaged"), "new");

    ASSERT_TRUE(make("R:\\sub\\.part", "replacement"));
    ASSERT_EQ(dos::rename("R:\\sub\\.part", "R:\\sub\\taken.txt", true).error, Error::None);
    EXPECT_EQ(read_host("target/sub/taken.txt"), "replacement");
    EXPECT_EQ(names_in("target/sub"), (std::set<std::string>{"taken.txt", "taken.txt.damaged"}));
}

TEST_P(DosUnnamed, ARemovedFileLeavesNothing) {
    ASSERT_TRUE(make("R:\\sub\\.part", "dropped", dos::attr::ReadOnly));
    EXPECT_EQ(dos::remove("R:\\sub\\.part").error, Error::None);
    EXPECT_EQ(dos::rename("R:\\sub\\.part", "R:\\sub\\file.txt", false).error, Error::FileNotFound);
    EXPECT_TRUE(names_in("target/sub").empty());
}

size_t open_fds() {
    return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

// The DOS handle and the held file share one host fd: naming works while the handle is open
// and after it is closed, and neither way leaves an fd behind.
TEST_P(DosUnnamed, AFileIsNamedWhileOpenOrClosedWithoutLeavingAnFd) {
    // The folder's own fd is kept once it was used.
    ASSERT_TRUE(make("R:\\sub\\.first", "first"));
    const size_t before = open_fds();
    const dos::Result made = dos::create("R:\\sub\\.open", 0);
    ASSERT_TRUE(made.ok());
    const auto handle = static_cast<uint16_t>(made.value);
    ASSERT_EQ(dos::write(handle, "head ", 5).value, 5u);
    ASSERT_EQ(dos::rename("R:\\sub\\.open", "R:\\sub\\early.txt", false).error, Error::None);
    ASSERT_EQ(dos::write(handle, "tail", 4).value, 4u);
    ASSERT_TRUE(dos::close(handle).ok());
    EXPECT_EQ(read_host("target/sub/early.txt"), "head tail");
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(make("R:\\sub\\.late", "late"));
        ASSERT_EQ(
            dos::rename("R:\\sub\\.late", ("R:\\sub\\late" + std::to_string(round)).c_str(), false)
                .error,
            Error::None);
    }
    ASSERT_TRUE(make("R:\\sub\\.dropped", "dropped"));
    ASSERT_EQ(dos::remove("R:\\sub\\.dropped").error, Error::None);
    EXPECT_EQ(read_host("target/sub/late2"), "late");
    EXPECT_EQ(open_fds(), before);
}

INSTANTIATE_TEST_SUITE_P(, DosUnnamed, testing::Bool(),
                         [](const auto& info) { return info.param ? "ThroughProc" : "ByHandle"; });

} // namespace
