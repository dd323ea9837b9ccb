// The archive bit of a file changed by a host program, which sets no bit: once the bit was
// cleared, a file whose time of last write, size or inode moved, or whose change time moved
// on past the record, counts as archive again, for every way DOS reports it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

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

// What a copy that keeps attributes, a move or a rewrite with its time put back leaves: the
// record's time and size still match, but the inode is another or the change time moved on.
// Changes of the change time are told from the record's own write only past the margin, so
// the files are changed once it has gone by.
TEST_F(ArchiveBit, AFileCopiedMovedOrTouchedAfterTheBitWasClearedCountsAsArchive) {
    const auto copy_keeping_attributes = [this](const char* from, const char* to) {
        std::filesystem::copy_file(host(from), host(to));
        const std::string text = stored_attribute_text(from);
        ASSERT_EQ(::setxattr(host(to).c_str(), "user.DOSATTRIB", text.data(), text.size(), 0), 0);
        set_written(to, Written, WrittenNanoseconds);
    };
    const auto store_text = [this](const char* name, const char* text) {
        ASSERT_EQ(::setxattr(host(name).c_str(), "user.DOSATTRIB", text, std::strlen(text), 0), 0);
    };
    const struct {
        const char* what;
        const char* file; // whose bit is cleared before the change
        std::function<void()> change;
        const char* path; // where it is looked at afterwards
        uint8_t want;
    } cases[] = {
        {"left alone", "a.txt", [] {}, "D:\\A.TXT", attr::Hidden},
        {"read", "b.txt", [this] { (void)read_host("b.txt"); }, "D:\\B.TXT", attr::Hidden},
        {"moved", "c.txt", [this] { std::filesystem::rename(host("c.txt"), host("moved.txt")); },
         "D:\\MOVED.TXT", attr::Hidden | attr::Archive},
        {"copied with its attributes, the copy", "d.txt",
         [&] { copy_keeping_attributes("d.txt", "copy.txt"); }, "D:\\COPY.TXT",
         attr::Hidden | attr::Archive},
        {"copied with its attributes, the original", "d.txt", [] {}, "D:\\D.TXT", attr::Hidden},
        {"rewritten, same size, its time put back", "e.txt",
         [&] {
             write_host("e.txt", "SEVEN..");
             set_written("e.txt", Written, WrittenNanoseconds);
         },
         "D:\\E.TXT", attr::Hidden | attr::Archive},
        {"given another name by a hard link", "f.txt",
         [this] { std::filesystem::create_hard_link(host("f.txt"), host("link.txt")); },
         "D:\\F.TXT", attr::Hidden | attr::Archive},
        {"attribute changed by chmod", "g.txt", [this] { ::chmod(host("g.txt").c_str(), 0600); },
         "D:\\G.TXT", attr::Hidden | attr::Archive},
        {"another extended attribute", "h.txt",
         [this] { ::setxattr(host("h.txt").c_str(), "user.x", "1", 1, 0); }, "D:\\H.TXT",
         attr::Hidden | attr::Archive},
    };
    for (const auto& c : cases) {
        write_host(c.file, "seven..");
        set_written(c.file, Written, WrittenNanoseconds);
        const std::string path = std::string("D:\\") + c.file;
        ASSERT_TRUE(dos::set_attributes(path.c_str(), attr::Hidden).ok());
    }
    // Records written before the inode, the device and the clock were recorded.
    write_host("old.txt", "seven..");
    write_host("older.txt", "seven..");
    set_written("old.txt", Written, WrittenNanoseconds);
    set_written("older.txt", Written, WrittenNanoseconds);
    store_text("old.txt", "0x2 mtime=1600000000.123456789 size=7");
    store_text("older.txt", "0x2 mtime=1600000000.123456789 size=7 inode=1 device=1");
    // A copy is told at once, by its inode.
    copy_keeping_attributes("a.txt", "at-once.txt");
    EXPECT_EQ(reported("D:\\AT-ONCE.TXT"), attr::Hidden | attr::Archive);

    std::this_thread::sleep_for(dos::RecordedChangeMargin + std::chrono::milliseconds(200));
    ASSERT_EQ(::chmod(host("old.txt").c_str(), 0600), 0);
    EXPECT_EQ(reported("D:\\OLD.TXT"), attr::Hidden) << "held to its time and size only";
    EXPECT_EQ(reported("D:\\OLDER.TXT"), attr::Hidden | attr::Archive) << "another inode";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        EXPECT_EQ(reported(c.path), c.want);
        // Clearing the bit again takes the file as it is now.
        ASSERT_TRUE(dos::set_attributes(c.path, attr::Hidden).ok());
        EXPECT_EQ(reported(c.path), attr::Hidden);
    }
}

// A backup clears the bits after its last disk, recording each file as it was read. A change
// since that moved only the change time, or another file under the name, cannot be recorded
// so: the file keeps its bit. Clearing the bits of one file under two names moves its change
// time too, which must not keep the second name's bit.
TEST_F(ArchiveBit, WhileReadsAreRememberedAFileUnlikeWhenReadKeepsItsBit) {
    const auto read_through_dos = [](const char* path) {
        const dos::Result opened = dos::open(path, dos::OpenRead);
        ASSERT_TRUE(opened.ok()) << path;
        const auto handle = static_cast<uint16_t>(opened.value);
        ASSERT_TRUE(dos::get_file_time(handle).ok());
        char bytes[16];
        ASSERT_TRUE(dos::read(handle, bytes, sizeof bytes).ok());
        ASSERT_TRUE(dos::close(handle).ok());
    };
    const struct {
        const char* what;
        const char* file;
        std::function<void()> change;
        uint8_t want;
    } cases[] = {
        {"left alone", "same.txt", [] {}, attr::Hidden},
        {"rewritten, same size, its time put back", "touched.txt",
         [&] {
             write_host("touched.txt", "SEVEN..");
             set_written("touched.txt", Written, WrittenNanoseconds);
         },
         attr::Hidden | attr::Archive},
        {"replaced by a copy of itself", "replaced.txt",
         [&] {
             write_host("new.txt", "seven..");
             set_written("new.txt", Written, WrittenNanoseconds);
             std::filesystem::rename(host("new.txt"), host("replaced.txt"));
         },
         attr::Hidden | attr::Archive},
        {"one name of a file with two", "one.txt", [] {}, attr::Hidden},
        {"the other name", "two.txt", [] {}, attr::Hidden},
    };
    for (const auto& c : cases) {
        if (std::string(c.file) == "two.txt") continue;
        write_host(c.file, "seven..");
        set_written(c.file, Written, WrittenNanoseconds);
    }
    std::filesystem::create_hard_link(host("one.txt"), host("two.txt"));
    write_host("unread.txt", "seven..");
    dos::remember_reads(true);
    for (const auto& c : cases)
        read_through_dos((std::string("D:\\") + c.file).c_str());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        const std::string path = std::string("D:\\") + c.file;
        ASSERT_TRUE(dos::set_attributes(path.c_str(), attr::Hidden).ok());
        EXPECT_EQ(reported(path.c_str()), c.want);
        EXPECT_EQ(dos::changed_since_read(path.c_str()), c.want != attr::Hidden);
    }
    ASSERT_TRUE(dos::set_attributes("D:\\UNREAD.TXT", attr::Hidden).ok());
    EXPECT_EQ(reported("D:\\UNREAD.TXT"), attr::Hidden | attr::Archive) << "not the file read";
    dos::remember_reads(false);
}

TEST_F(ArchiveBit, TheRecordFollowsTheBitsInTheTextOthersRead) {
    write_host("f.txt", "seven..");
    set_written("f.txt", Written, WrittenNanoseconds);
    struct stat status {};
    ASSERT_EQ(::stat(host("f.txt").c_str(), &status), 0);
    const std::string identity = " inode=" + std::to_string(status.st_ino) +
                                 " device=" + std::to_string(status.st_dev) + " recorded=";
    const struct {
        uint16_t set;
        const char* text; // a record also holds the identity and the clock after this
        bool recorded;
    } cases[] = {
        {attr::Hidden | attr::System, "0x6 mtime=1600000000.123456789 size=7", true},
        {0, "0x0 mtime=1600000000.123456789 size=7", true},
        {attr::Archive, "0x20", false},
        {attr::Hidden | attr::Archive, "0x22", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const time_t before = std::time(nullptr);
        ASSERT_TRUE(dos::set_attributes("D:\\F.TXT", c.set).ok());
        const time_t after = std::time(nullptr);
        const std::string text = stored_attribute_text("f.txt");
        if (c.recorded) {
            const std::string head = c.text + identity;
            ASSERT_EQ(text.substr(0, head.size()), head);
            // The clock when the record was written, to the nanosecond.
            char* end = nullptr;
            const long long seconds = std::strtoll(text.c_str() + head.size(), &end, 10);
            EXPECT_GE(seconds, before);
            EXPECT_LE(seconds, after);
            // Then the hash of where the file is, in 16 hex digits.
            const std::string rest(end);
            ASSERT_EQ(rest.size(), 10u + 6 + 16) << text;
            EXPECT_EQ(rest[0], '.') << text;
            EXPECT_EQ(rest.substr(10, 6), " path=") << text;
            EXPECT_EQ(rest.find_first_not_of("0123456789abcdef", 16), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, c.text);
        }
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
