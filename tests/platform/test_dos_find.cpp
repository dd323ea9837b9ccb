/*
 * Tests directory searches, the short alias names they report, and the canonical form of paths. A
 * search is started by find_first and carried on by find_next, both working on the record at the
 * current transfer address, so that address must be set before each of them. The record holds the
 * found entry and also the state needed to go on, which lets several searches run side by side and
 * lets a copied record continue on its own. Tests make files on the host and read the records at
 * fixed offsets.
 */
#include <array>
#include <set>
#include <vector>

#include "platform/bytes.h"
#include "tests/platform/dos_test_fixture.h"

namespace {

using dos::Error;
namespace attr = dos::attr;

using Record = std::array<uint8_t, 128>;

// The name starts at offset 30 and ends with a zero byte, so this may be used only on a record
// that a search has filled.
std::string name_of(const Record& record) {
    return reinterpret_cast<const char*>(record.data() + 30);
}

class DosFind : public DosTest {
  protected:
    // Every name a search finds, in order, with the record as its own transfer area.
    std::vector<std::string> find_all(const char* search_pattern, uint16_t attributes) {
        // The transfer address still points at this local record after the return, so a caller
        // must set its own before it searches again.
        Record record{};
        dos::set_transfer_address(record.data());
        std::vector<std::string> names;
        // Any error ends the loop, so a missing folder gives an empty list just like a pattern
        // without matches. Tests that care about the error call find_first themselves.
        for (dos::Result result = dos::find_first(search_pattern, attributes); result.ok();
             result = dos::find_next()) {
            names.push_back(name_of(record));
        }
        return names;
    }
};

TEST_F(DosFind, RecordFieldsAndLongNames) {
    write_host("a very long file name.text", "12345");
    write_host("short.txt", "ab");
    write_host("archive.tar.gz", "");
    std::filesystem::create_directory(host("Directory Name"));
    const std::vector<std::string> names = find_all("D:\\*.*", attr::Directory);
    // Compared as a set, because the order of the entries is not what this test is about.
    const std::set<std::string> found(names.begin(), names.end());
    // A long name loses its blanks, keeps six letters and gets ~1, and its extension is cut to
    // three: "a very long file name.text" becomes AVERYL~1.TEX. Only the part after the last dot
    // counts as the extension, so archive.tar.gz becomes ARCHIV~1.GZ.
    EXPECT_EQ(found,
              (std::set<std::string>{"AVERYL~1.TEX", "SHORT.TXT", "ARCHIV~1.GZ", "DIRECT~1"}));

    // The alias opens the long-named file.
    const dos::Result opened = dos::open("D:\\AVERYL~1.TEX", dos::OpenRead);
    ASSERT_TRUE(opened.ok());
    char buffer[8] = {};
    EXPECT_EQ(dos::read(static_cast<uint16_t>(opened.value), buffer, 8).value, 5u);
    dos::close(static_cast<uint16_t>(opened.value));
    EXPECT_TRUE(dos::open("D:\\DIRECT~1\\..\\SHORT.TXT", dos::OpenRead).ok());
    // A name without wildcards finds the file by its long name as well.
    Record named{};
    dos::set_transfer_address(named.data());
    ASSERT_TRUE(dos::find_first("D:\\A VERY LONG FILE NAME.TEXT", attr::Hidden).ok());
    // The record gives the alias even though the search used the long name.
    EXPECT_EQ(name_of(named), "AVERYL~1.TEX");
    EXPECT_EQ(load_le32(named.data() + 26), 5u);
    EXPECT_EQ(dos::find_next().error, Error::NoMoreFiles);
    // Directories are found only when the search asks for them, even by their exact name.
    EXPECT_EQ(dos::find_first("D:\\Directory Name", 0).error, Error::NoMoreFiles);
    EXPECT_TRUE(dos::find_first("D:\\Directory Name", attr::Directory).ok());

    Record record{};
    dos::set_transfer_address(record.data());
    ASSERT_TRUE(dos::find_first("D:\\short.txt", 0).ok());
    // Offset 21 holds the attribute byte; a file fresh from the host has just the archive bit.
    EXPECT_EQ(record[21], attr::Archive);
    EXPECT_EQ(load_le32(record.data() + 26), 2u);
    EXPECT_EQ(name_of(record), "SHORT.TXT");
    uint16_t date = 0, time = 0;
    const dos::Result handle = dos::open("D:\\short.txt", dos::OpenRead);
    const uint32_t stamp = dos::get_file_time(static_cast<uint16_t>(handle.value)).value;
    date = static_cast<uint16_t>(stamp >> 16);
    time = static_cast<uint16_t>(stamp);
    // The record has the time at 22 and the date at 24, the reverse of their order in the value of
    // get_file_time, where the date is in the upper half.
    EXPECT_EQ(load_le16(record.data() + 22), time);
    EXPECT_EQ(load_le16(record.data() + 24), date);
    EXPECT_EQ(dos::find_next().error, Error::NoMoreFiles);
}

// Two long names would both like to be REPORT~1.DOC, which a real file already has, and two names
// differ only in case. Every file must still get a name of its own.
TEST_F(DosFind, AliasesOfCollidingNamesAreDistinct) {
    for (const char* name : {"Report for January.doc", "Report for February.doc", "REPORT~1.DOC",
                             "readme.txt", "README.TXT"}) {
        write_host(name, name);
    }
    const std::vector<std::string> names = find_all("D:\\*.*", 0);
    const std::set<std::string> distinct(names.begin(), names.end());
    // Five names in the list and five in the set mean that no file is missing and no name is given
    // twice.
    EXPECT_EQ(names.size(), 5u);
    EXPECT_EQ(distinct.size(), 5u);
    EXPECT_EQ(distinct.count("REPORT~1.DOC"), 1u); // the real 8.3 name keeps its own
    // Each alias opens the file it stands for.
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string path = "D:\\" + name;
        const dos::Result opened = dos::open(path.c_str(), dos::OpenRead);
        ASSERT_TRUE(opened.ok());
        char buffer[64] = {};
        // Each file contains its own host name, so its length, such as 22 for the January report
        // and 23 for the February one, shows which file the alias opened.
        const uint32_t count = dos::read(static_cast<uint16_t>(opened.value), buffer, 63).value;
        dos::close(static_cast<uint16_t>(opened.value));
        Record record{};
        dos::set_transfer_address(record.data());
        ASSERT_TRUE(dos::find_first(path.c_str(), 0).ok());
        EXPECT_EQ(name_of(record), name);
        EXPECT_EQ(count, load_le32(record.data() + 26));
    }
}

TEST_F(DosFind, WildcardsAndAttributesSelectAsDos) {
    write_host("readme.txt", "");
    write_host("readme", "");
    write_host("a.c", "");
    write_host("ab.c", "");
    write_host("file.txt", "");
    write_host("hidden.txt", "");
    write_host("system.txt", "");
    std::filesystem::create_directory(host("subdir"));
    ASSERT_EQ(::mkfifo(host("pipe.txt").c_str(), 0644), 0); // not a file DOS could open
    ASSERT_TRUE(dos::set_attributes("D:\\HIDDEN.TXT", attr::Hidden).ok());
    ASSERT_TRUE(dos::set_attributes("D:\\SYSTEM.TXT", attr::System | attr::Archive).ok());
    using Names = std::set<std::string>;
    const struct {
        const char* search_pattern;
        uint16_t attributes;
        Names want;
    } cases[] = {
        {"D:\\*.TXT", 0, {"README.TXT", "FILE.TXT"}},
        {"D:\\*.txt", attr::Hidden, {"README.TXT", "FILE.TXT", "HIDDEN.TXT"}},
        {"D:\\*.TXT",
         attr::Hidden | attr::System,
         {"README.TXT", "FILE.TXT", "HIDDEN.TXT", "SYSTEM.TXT"}},
        {"D:\\*", 0, {"README"}},
        {"D:\\*", attr::Directory, {"README", "SUBDIR"}},
        {"D:\\?.C", 0, {"A.C"}},
        {"D:\\??.C", 0, {"A.C", "AB.C"}},
        {"D:\\FILE????.TXT", 0, {"FILE.TXT"}},
        {"D:\\R*ZZZ.*", 0, {"README.TXT", "README"}},
        {"D:\\*.*", attr::VolumeLabel, {}},
        {"D:\\NOMATCH.*", 0, {}},
        {"D:\\SUBDIR\\*.*", attr::Directory, {".", ".."}},
        {"D:\\SUBDIR\\*.*", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.search_pattern << " attributes " << c.attributes);
        const std::vector<std::string> names = find_all(c.search_pattern, c.attributes);
        EXPECT_EQ(Names(names.begin(), names.end()), c.want);
        // The set hides repeated names, so the count is checked as well.
        EXPECT_EQ(names.size(), c.want.size());
    }
    Record record{};
    dos::set_transfer_address(record.data());
    // A folder that exists but has no match gives NoMoreFiles at the first call, while a missing
    // folder, or a file used as one, gives PathNotFound.
    EXPECT_EQ(dos::find_first("D:\\NOMATCH.*", 0).error, Error::NoMoreFiles);
    EXPECT_EQ(dos::find_first("D:\\NODIR\\*.*", 0).error, Error::PathNotFound);
    EXPECT_EQ(dos::find_first("D:\\README.TXT\\*.*", 0).error, Error::PathNotFound);
    EXPECT_EQ(dos::find_first("Q:\\*.*", 0).error, Error::PathNotFound);
    EXPECT_EQ(dos::open("D:\\PIPE.TXT", dos::OpenRead).error, Error::AccessDenied);
}

TEST_F(DosFind, SearchesAndCopiesOfRecordsGoOnIndependently) {
    for (int i = 0; i < 5; ++i)
        write_host("top/f" + std::to_string(i) + ".txt", "");
    for (int i = 0; i < 3; ++i)
        write_host("other/g" + std::to_string(i) + ".txt", "");
    Record outer{}, inner{};
    dos::set_transfer_address(outer.data());
    ASSERT_TRUE(dos::find_first("D:\\TOP\\*.TXT", 0).ok());
    std::vector<std::string> outer_names{name_of(outer)};
    ASSERT_TRUE(dos::find_next().ok());
    outer_names.push_back(name_of(outer));
    // Copies the record after F1.TXT, together with the place the search has reached.
    Record copy = outer;

    // A whole second search in between does not disturb the first.
    dos::set_transfer_address(inner.data());
    std::vector<std::string> inner_names;
    for (dos::Result r = dos::find_first("D:\\OTHER\\*.TXT", 0); r.ok(); r = dos::find_next()) {
        inner_names.push_back(name_of(inner));
    }
    EXPECT_EQ(inner_names, (std::vector<std::string>{"G0.TXT", "G1.TXT", "G2.TXT"}));

    dos::set_transfer_address(outer.data());
    while (dos::find_next().ok())
        outer_names.push_back(name_of(outer));
    EXPECT_EQ(outer_names,
              (std::vector<std::string>{"F0.TXT", "F1.TXT", "F2.TXT", "F3.TXT", "F4.TXT"}));

    // The copy taken after the second file goes on from the third.
    dos::set_transfer_address(copy.data());
    ASSERT_TRUE(dos::find_next().ok());
    EXPECT_EQ(name_of(copy), "F2.TXT");

    // Many more searches than slots: the oldest record finds no more, the newest goes on.
    Record stale = copy;
    Record fresh{};
    // Runs one search more than there are slots, so the slot that the stale record relies on has
    // been taken over.
    for (size_t i = 0; i <= dos::SearchSlotCount; ++i) {
        dos::set_transfer_address(fresh.data());
        ASSERT_TRUE(dos::find_first("D:\\OTHER\\*.TXT", 0).ok());
    }
    dos::set_transfer_address(stale.data());
    EXPECT_EQ(dos::find_next().error, Error::NoMoreFiles);
    dos::set_transfer_address(fresh.data());
    EXPECT_TRUE(dos::find_next().ok());
    // A record that no search filled finds nothing, and does not crash.
    Record garbage;
    // Fills every byte, including those that would say where a search goes on, so they must be
    // checked before use.
    garbage.fill(0xFF);
    dos::set_transfer_address(garbage.data());
    EXPECT_EQ(dos::find_next().error, Error::NoMoreFiles);
}

// The canonical name is made from the text of the path: none of these files exists, "..", stops at
// the root, and a long name is put in upper case but not turned into an alias.
TEST_F(DosFind, TrueNames) {
    const struct {
        const char* path;
        const char* want;
    } cases[] = {
        {"D:\\dir\\file.txt", "D:\\DIR\\FILE.TXT"},
        {"d:/Dir/./sub/../File.Txt", "D:\\DIR\\FILE.TXT"},
        {"D:\\..\\..\\x", "D:\\X"},
        {"D:", "D:\\"},
        {"D:name  .ext", "D:\\NAME.EXT"},
        {"D:\\A Long Name.text", "D:\\A LONG NAME.TEXT"},
        {"A:\\VOLUME.001", "A:\\VOLUME.001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        char result[dos::TrueNameSize] = {};
        ASSERT_TRUE(dos::true_name(c.path, result).ok());
        EXPECT_STREQ(result, c.want);
    }
    // The text put in first shows that a refused path leaves the caller's buffer untouched.
    char result[dos::TrueNameSize] = "unchanged";
    EXPECT_FALSE(dos::true_name("Q:\\FILE.TXT", result).ok());
    EXPECT_FALSE(dos::true_name("", result).ok());
    // This path has 3 + 130 = 133 characters, more than a canonical name may have, and is refused
    // rather than cut short.
    const std::string too_long = "D:\\" + std::string(130, 'X');
    EXPECT_FALSE(dos::true_name(too_long.c_str(), result).ok());
    EXPECT_STREQ(result, "unchanged");
}

} // namespace
