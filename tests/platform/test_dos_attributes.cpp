/*
 * Checks how DOS file attributes are kept on a Linux host, by changing files from one side and
 * looking from the other. The hidden, system and archive bits live as hex text in the extended
 * attribute user.DOSATTRIB, read-only is the owner's missing write permission, and the directory
 * bit comes from the kind of file. Tests change attributes through dos calls and inspect the
 * stored text, or change the host file directly and ask DOS.
 */
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

#include "tests/platform/dos_test_fixture.h"

namespace {

using dos::Error;
namespace attr = dos::attr;

class DosAttributes : public DosTest {
  protected:
    // The base set-up comes first because the check needs the temporary directory it prepares.
    // GTEST_SKIP here also keeps the test body from running.
    void SetUp() override {
        DosTest::SetUp();
        if (!extended_attributes_work())
            GTEST_SKIP() << "the temporary directory has no extended attributes";
    }
    std::string stored(const std::string& relative) const {
        return stored_attribute_text(relative);
    }
    // The "0xNN" part, which is all that readers of the bits alone look at.
    std::string stored_bits(const std::string& relative) const {
        // Without a blank, find gives npos and substr returns the whole text, so "0x26" alone is
        // accepted too.
        const std::string text = stored(relative);
        return text.substr(0, text.find(' '));
    }
    // Uses EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a
    // value. After a failed call the test goes on with whatever the result holds.
    uint32_t attributes(const char* path) {
        const dos::Result result = dos::get_attributes(path);
        EXPECT_TRUE(result.ok()) << path << " gave " << result.code();
        return result.value;
    }
};

TEST_F(DosAttributes, WithoutTheExtendedAttributeAFileIsToBeBackedUp) {
    write_host("plain.txt", "x");
    std::filesystem::create_directory(host("dir"));
    EXPECT_EQ(attributes("D:\\PLAIN.TXT"), attr::Archive);
    EXPECT_EQ(attributes("D:\\DIR"), attr::Directory);
    // Read-only is taken from the permission even with no extended attribute, and is added to the
    // default archive bit.
    make_read_only("plain.txt");
    EXPECT_EQ(attributes("D:\\PLAIN.TXT"), attr::Archive | attr::ReadOnly);
    // A missing last name and a missing folder on the way are different errors.
    EXPECT_EQ(dos::get_attributes("D:\\NONE.TXT").error, Error::FileNotFound);
    EXPECT_EQ(dos::get_attributes("D:\\NODIR\\NONE.TXT").error, Error::PathNotFound);
}

TEST_F(DosAttributes, SettingRoundTripsThroughTheExtendedAttribute) {
    write_host("file.txt", "x");
    const struct {
        uint16_t set;
        const char* text;
    } cases[] = {
        {attr::Hidden | attr::System, "0x6"},
        {attr::Archive, "0x20"},
        {0, "0x0"},
        {attr::Hidden | attr::Archive, "0x22"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(dos::set_attributes("D:\\FILE.TXT", c.set).ok());
        EXPECT_EQ(stored_bits("file.txt"), c.text);
        EXPECT_EQ(attributes("D:\\FILE.TXT"), c.set);
    }
    // Read-only goes to the host permission, not the extended attribute.
    ASSERT_TRUE(dos::set_attributes("D:\\FILE.TXT", attr::ReadOnly | attr::System).ok());
    EXPECT_EQ(std::filesystem::status(host("file.txt")).permissions() &
                  std::filesystem::perms::owner_write,
              std::filesystem::perms::none);
    // The stored text is 0x4, not 0x5: the read-only bit 0x1 is left out, so the permission stays
    // its one source.
    EXPECT_EQ(stored_bits("file.txt"), "0x4");
    EXPECT_EQ(dos::open("D:\\FILE.TXT", dos::OpenWrite).error, Error::AccessDenied);
    // Clearing all bits must also give back the owner's write permission, otherwise the next line
    // would still read ReadOnly.
    ASSERT_TRUE(dos::set_attributes("D:\\FILE.TXT", 0).ok());
    EXPECT_EQ(attributes("D:\\FILE.TXT"), 0u);
    // Volume label and directory say what an entry is, so a caller cannot set them on a file.
    EXPECT_EQ(dos::set_attributes("D:\\FILE.TXT", attr::VolumeLabel).error, Error::AccessDenied);
    EXPECT_EQ(dos::set_attributes("D:\\FILE.TXT", attr::Directory).error, Error::AccessDenied);
}

TEST_F(DosAttributes, TheConventionOtherProgramsWriteIsRead) {
    write_host("other.sys", "x");
    const char text[] = "0x26";
    // The length 4 leaves out the terminating zero. 0x26 is 0x20 + 0x04 + 0x02: archive, system
    // and hidden.
    ASSERT_EQ(::setxattr(host("other.sys").c_str(), "user.DOSATTRIB", text, 4, 0), 0);
    EXPECT_EQ(attributes("D:\\OTHER.SYS"), attr::Hidden | attr::System | attr::Archive);
}

TEST_F(DosAttributes, CreatingAndWritingSetTheArchiveBit) {
    const dos::Result created = dos::create("D:\\new.txt", attr::Hidden);
    ASSERT_TRUE(created.ok());
    dos::close(static_cast<uint16_t>(created.value));
    EXPECT_EQ(attributes("D:\\NEW.TXT"), attr::Hidden | attr::Archive);
    // The archive bit cleared after a backup comes back when the file is written again.
    ASSERT_TRUE(dos::set_attributes("D:\\NEW.TXT", attr::Hidden).ok());
    const dos::Result opened = dos::open("D:\\NEW.TXT", dos::OpenReadWrite);
    ASSERT_TRUE(opened.ok());
    // Opening for writing alone does not set the archive bit; it is back only after the write and
    // close below.
    EXPECT_EQ(attributes("D:\\NEW.TXT"), attr::Hidden);
    dos::write(static_cast<uint16_t>(opened.value), "changed", 7);
    dos::close(static_cast<uint16_t>(opened.value));
    EXPECT_EQ(attributes("D:\\NEW.TXT"), attr::Hidden | attr::Archive);
}

// The attributes of a path name the file it names when asked, also while that file, or one
// the path named before, is open.
TEST_F(DosAttributes, AnOpenFileShowsWhatItsPathNamesNow) {
    // A failed ASSERT in here leaves only the lambda, and the test itself goes on.
    const auto store = [&](const std::string& relative, const char* text) {
        ASSERT_EQ(::setxattr(host(relative).c_str(), "user.DOSATTRIB", text, std::strlen(text), 0),
                  0);
    };
    write_host("a.txt", "open");
    store("a.txt", "0x22");
    const dos::Result opened = dos::open("D:\\A.TXT", dos::OpenRead);
    ASSERT_TRUE(opened.ok());
    const auto handle = static_cast<uint16_t>(opened.value);
    // Asks through the handle before the host changes anything, so an answer remembered from this
    // moment would show up as stale below.
    ASSERT_TRUE(dos::get_file_time(handle).ok());
    EXPECT_EQ(attributes("D:\\A.TXT"), attr::Hidden | attr::Archive);
    // The host changes the open file's bits.
    store("a.txt", "0x24");
    EXPECT_EQ(attributes("D:\\A.TXT"), attr::System | attr::Archive);
    // The host moves it away and puts another file under its name.
    std::filesystem::rename(host("a.txt"), host("old.txt"));
    // The open handle still belongs to the renamed file, while the path now names this new one.
    write_host("a.txt", "new");
    store("a.txt", "0x2");
    EXPECT_EQ(attributes("D:\\A.TXT"), attr::Hidden);
    EXPECT_EQ(attributes("D:\\OLD.TXT"), attr::System | attr::Archive);
    // With the attribute gone the file falls back to the archive default, although its old bits
    // had been read before.
    ASSERT_EQ(::removexattr(host("old.txt").c_str(), "user.DOSATTRIB"), 0);
    EXPECT_EQ(attributes("D:\\OLD.TXT"), attr::Archive);
    make_read_only("old.txt");
    EXPECT_EQ(attributes("D:\\OLD.TXT"), attr::ReadOnly | attr::Archive);
    ASSERT_TRUE(dos::close(handle).ok());
    // A handle that reuses the slot holds another file.
    const dos::Result other = dos::open("D:\\A.TXT", dos::OpenRead);
    ASSERT_TRUE(other.ok());
    // The equal number proves that the slot was reused, which the checks below depend on.
    EXPECT_EQ(other.value, handle);
    ASSERT_TRUE(dos::get_file_time(handle).ok());
    EXPECT_EQ(attributes("D:\\OLD.TXT"), attr::ReadOnly | attr::Archive);
    EXPECT_EQ(attributes("D:\\A.TXT"), attr::Hidden);
    dos::close(static_cast<uint16_t>(other.value));
}

} // namespace
