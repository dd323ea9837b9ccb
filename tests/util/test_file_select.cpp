/*
 * Tests the file selection helpers: wildcard matching, picking an item from a comma list, bit
 * operations and the results for null texts. The first two run tables of cases, with SCOPED_TRACE
 * naming the row that failed.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/util/file_select.h"

namespace {

TEST(FileSelect, Matches) {
    const struct {
        const char* name;
        const char* pattern;
        bool want;
    } cases[] = {
        {"readme.txt", "*.TXT", true},
        {"README.TXT", "*", false},
        {"README", "*.*", true},
        {"README", "*", true},
        {"A.C", "??.C", true},
        {"AB.C", "?.C", false},
        {"", "*.*", false},
        {"A.TXT", "", false},
        {nullptr, "*.*", false},
        {"FILE.TXT", "FILE????.TXT", true},
        {"AXYZ", "A*B", true},
        {"ABCDEFGHIJK", "ABCDEFGH.IJK", true},
        {"ABCDEFGHIJK", "ABCDEFGH", false},
        {"a*b.c", "A*B.C", true},
        {"X.Y.Z", "X.Z", true}, // each '.' moves back to the extension
        {"report.doc", "report.do?", true},
        {"report.doc", "REPORT.D", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.name ? c.name : "(null)") << " ~ " << c.pattern);
        EXPECT_EQ(ZRMATCHES(c.name, c.pattern), c.want);
    }
}

// Items count from 1 and empty ones count too, so item 4 of "A,B,,C" is "C". Blanks are kept, and
// a number below 1 or past the end gives an empty item.
TEST(FileSelect, ParseList) {
    const struct {
        const char* list;
        int16_t n;
        const char* want;
    } cases[] = {
        {"A,B,,C", 3, ""}, {"A,B,,C", 4, "C"}, {" A, B", 2, " B"}, {"A,B", 0, ""},  {"A,B", 5, ""},
        {"A,B", 1, "A"},   {"", 1, ""},        {"ONE", 1, "ONE"},  {"A,B", -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.list << "\" item " << c.n);
        // Starts at a value no case expects, so a length that was not set shows up.
        size_t length = 99;
        const char* item = ZRPARSELIS(c.list, std::string(c.list).size(), c.n, &length);
        EXPECT_EQ(std::string(item, length), c.want);
    }
}

TEST(FileSelect, ParseListIsBoundedByLengthNotTerminator) {
    const char list[] = {'A', ',', 'B', 'C', ',', 'D'}; // no terminator
    size_t length = 0;
    // With 4 bytes in view the list is "A,BC". Item 2 is cut off there, and item 3 is empty
    // although a D follows in memory.
    const char* item = ZRPARSELIS(list, 4, 2, &length);
    EXPECT_EQ(std::string(item, length), "BC");
    item = ZRPARSELIS(list, 4, 3, &length);
    EXPECT_EQ(length, 0u);
}

TEST(FileSelect, BitOperations) {
    EXPECT_EQ(ZRBITAND(0x30, 0x10), 0x10);
    EXPECT_EQ(ZRBITOR(0x30, 0x0F), 0x3F);
    EXPECT_EQ(ZRBITXOR(0x30, 0x10), 0x20);
    EXPECT_EQ(ZRBITNOT(0), -1);
    // Covers the sign bit: and-ing with -1 must leave all 32 bits as they were.
    EXPECT_EQ(ZRBITAND(static_cast<int32_t>(0x80000001u), -1), static_cast<int32_t>(0x80000001u));
}

TEST(FileSelect, AbsentTextsGiveEmptyResults) {
    EXPECT_STREQ(ZRTRUENAME(nullptr), "");
    // Starts at 1 so that the 0 expected below proves the call wrote it.
    size_t length = 1;
    EXPECT_STREQ(ZRPARSELIS(nullptr, 0, 1, &length), "");
    EXPECT_EQ(length, 0u);
    uint8_t record[SearchRecordBytes] = {};
    EXPECT_FALSE(ZRFINDFIRS(nullptr, 0, record));
}

} // namespace
