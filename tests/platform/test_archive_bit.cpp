// The archive bit of a file changed by a host program, which sets no bit: once the bit was
// cleared, a file whose time of last write or size moved counts as archive again, for every
// way DOS reports it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "tests/platform/dos_test_fixture.h"

namespace {

namespace attr = dos::attr;

constexpr time_t Written = 1600000000;
constexpr long WrittenNanoseconds = 123456789;
constexpr size_t FindAttributeOffset = 21;

class ArchiveBit : public DosTest {
  protected:
    void SetUp() override {
        DosTest::SetUp();
        if (!extended_attributes_work())
            GTEST_SKIP() << "the temporary directory has no extended attributes";
    }
    void set_written(const std::string& relative, time_t seconds, long nanoseconds) const {
        const timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
        ASSERT_EQ(::utimensat(AT_FDCWD, host(relative).c_str(), times, 0), 0);
    }
    // The attributes from get attributes and from a search, which must agree.
    uint8_t reported(const char* path) {
        const dos::Result got = dos::get_attributes(path);
        EXPECT_TRUE(got.ok());
        uint8_t record[dos::SearchRecordSize] = {};
        dos::set_transfer_address(record);
        EXPECT_TRUE(dos::find_first(path, attr::Hidden | attr::System).ok());
        EXPECT_EQ(record[FindAttributeOffset], got.value) << "a search reports otherwise";
        return static_cast<uint8_t>(got.value);
    }
};

TEST_F(ArchiveBit, AFileChangedAfterTheBitWasClearedCountsAsArchive) {
    const auto write_again = [this](const char* bytes) { write_host("f.txt", bytes); };
    const struct {
        const char* what;
        std::function<void()> change;
        uint8_t want;
    } cases[] = {
        {"left alone", [] {}, attr::Hidden},
        {"read", [this] { (void)read_host("f.txt"); }, attr::Hidden},
        {"attribute changed by chmod", [this] { ::chmod(host("f.txt").c_str(), 0600); },
         attr::Hidden},
        {"another extended attribute",
         [this] { ::setxattr(host("f.txt").c_str(), "user.x", "1", 1, 0); }, attr::Hidden},
        {"edited in place, same size", [&] { write_again("SEVEN.."); },
         attr::Hidden | attr::Archive},
        {"grown, its time put back",
         [&] {
             write_again("seven bytes and more");
             set_written("f.txt", Written, WrittenNanoseconds);
         },
         attr::Hidden | attr::Archive},
        {"shrunk, its time put back to the second",
         [&] {
             write_again("seven");
             set_written("f.txt", Written, 0);
         },
         attr::Hidden | attr::Archive},
        {"time moved by a nanosecond",
         [&] { set_written("f.txt", Written, WrittenNanoseconds + 1); },
         attr::Hidden | attr::Archive},
        // A new file carries no bits of the old one.
        {"replaced by a new file",
         [this] {
             write_host("new.txt", "seven..");
             std::filesystem::rename(host("new.txt"), host("f.txt"));
         },
         attr::Archive},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(host("f.txt"));
        write_host("f.txt", "seven..");
        set_written("f.txt", Written, WrittenNanoseconds);
        ASSERT_TRUE(dos::set_attributes("D:\\F.TXT", attr::Hidden).ok());
        ASSERT_EQ(reported("D:\\F.TXT"), attr::Hidden);
        c.change();
        EXPECT_EQ(reported("D:\\F.TXT"), c.want);
        // Clearing the bit again takes the file as it is now.
        ASSERT_TRUE(dos::set_attributes("D:\\F.TXT", attr::Hidden).ok());
        EXPECT_EQ(reported("D:\\F.TXT"), attr::Hidden);
    }
}

TEST_F(ArchiveBit, TheRecordFollowsTheBitsInTheTextOthersRead) {
    write_host("f.txt", "seven..");
    set_written("f.txt", Written, WrittenNanoseconds);
    const struct {
        uint16_t set;
        const char* text;
    } cases[] = {
        {attr::Hidden | attr::System, "0x6 mtime=1600000000.123456789 size=7"},
        {0, "0x0 mtime=1600000000.123456789 size=7"},
        {attr::Archive, "0x20"},
        {attr::Hidden | attr::Archive, "0x22"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(dos::set_attributes("D:\\F.TXT", c.set).ok());
        const std::string text = stored_attribute_text("f.txt");
        EXPECT_EQ(text, c.text);
        // A reader of the bits alone parses the hexadecimal number and stops at the blank.
        EXPECT_EQ(std::strtoul(text.c_str(), nullptr, 16), c.set);
    }
    // Written by another program without a record: its bits are taken as they are.
    for (const char* text : {"0x0", "0x2", "0x0 something else"}) {
        SCOPED_TRACE(text);
        ASSERT_EQ(::setxattr(host("f.txt").c_str(), "user.DOSATTRIB", text, std::strlen(text), 0),
                  0);
        write_host("f.txt", "changed by a host program");
        EXPECT_EQ(reported("D:\\F.TXT"), std::strtoul(text, nullptr, 16));
    }
    // Folders have no archive bit to come back and get no record.
    std::filesystem::create_directory(host("dir"));
    ASSERT_TRUE(dos::set_attributes("D:\\DIR", attr::Directory | attr::Hidden).ok());
    EXPECT_EQ(stored_attribute_text("dir"), "0x2");
}

} // namespace
