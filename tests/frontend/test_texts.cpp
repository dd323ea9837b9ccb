/*
 * Pins down the exact wording of messages and the fixed columns of a log line. The message tests
 * pass an error number with its detail, or the parts of a message, and compare whole strings, so
 * even a change of punctuation fails them. One test walks the engine's own error list instead of a
 * table. The log test fills in a file record, formats it once per size and cuts the line by
 * position.
 */
#include <gtest/gtest.h>

#include <set>

#include "engine/core/kt_contract.h"
#include "frontend/texts.h"

namespace {

// For 205 the detail is looked up among DOS errors, for 206 among BIOS errors, and it is printed
// in decimal: 0x80 gives 128. A detail without a text of its own still shows its number.
TEST(Texts, EngineErrors) {
    const struct {
        int error;
        unsigned detail;
        const char* want;
    } cases[] = {
        {205, 5, "DOS error 5 (Access denied)"},
        {205, 65, "DOS error 65 (Access denied)"},
        {205, 39, "DOS error 39 (Disk full)"},
        {205, 1234, "DOS error 1234 (Unknown DOS error)"},
        {206, 0x80, "BIOS error 128 (Drive not ready)"},
        {206, 0x05, "BIOS error 5 (Unknown BIOS error)"},
        {206, 0xFF, "BIOS error 255 (Sense operation failed)"},
        {999, 0, "Unknown error"},
        {-1, 0, "Unknown error"},
        {0, 0, "No error"},
        {100, 0, "kt_Init() has not been called"},
        {309, 0, "A disk was inserted out of sequence"},
        {400, 0, "Unable to allocate memory for compression"},
        {1901, 0, "Unable to lock VM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.error << "/" << c.detail);
        EXPECT_EQ(texts::engine_error(c.error, c.detail), c.want);
    }
}

// Every number the engine can leave has a text of its own: the numbers are read from the
// engine's own list, so one added there without a text fails here.
TEST(Texts, EveryEngineErrorNumberHasItsOwnText) {
    std::set<std::string> seen;
    for (const KtError error : kKtErrors) {
        SCOPED_TRACE(kt_Number(error));
        // The detail stays the same throughout, so two texts cannot differ by it alone.
        const std::string said = texts::engine_error(kt_Number(error), 2);
        EXPECT_NE(said, "Unknown error");
        EXPECT_FALSE(said.empty());
        // The second member is false when an earlier number already gave this text.
        EXPECT_TRUE(seen.insert(said).second) << "shared text: " << said;
    }
}

TEST(Texts, ReportLineAndComposedMessages) {
    EXPECT_EQ(texts::error_report(205, 2), "Error=205 (DOS error=2)");
    EXPECT_EQ(texts::error_report(206, 3), "Error=206 (BIOS error=3)");
    EXPECT_EQ(texts::error_report(302, 0), "Error=302");
    EXPECT_EQ(texts::insert_disk(3, 'A'), "Insert disk 3 in drive A:, and press a key...");
    EXPECT_EQ(texts::insert_disk(2, 'A', "disk002.img"),
              "Insert disk 2 (disk002.img) in drive A:, and press a key...");
    EXPECT_EQ(texts::insert_last_disk('B'), "Insert the last disk in drive B:, and press a key...");
    EXPECT_EQ(texts::cylinder_progress(true, 12, 1), "Formatting and writing cylinder 12 head 1");
    EXPECT_EQ(texts::cylinder_progress(false, 0, 0), "Writing cylinder 0 head 0");
    EXPECT_EQ(texts::same_set_disk(2), "This is disk 2 from the same backup set.");
    EXPECT_EQ(texts::file_not_found("C:\\A.TXT"), "File not found (C:\\A.TXT).");
    EXPECT_EQ(texts::compression_type(3), " (CTYPE=3)");
}

} // namespace

#include "frontend/log_writer.h"

namespace {

TEST(LogWriter, FileLinesKeepTheirColumns) {
    // The size column is nine wide. 999999999 just fits; 1000000000 is shown in whole kilobytes,
    // rounded down: divided by 1024 it is 976562.5, printed as 976562K.
    const struct {
        uint32_t size;
        const char* size_column;
    } cases[] = {{0, "        0"},
                 {999999999, "999999999"},
                 {1000000000, "  976562K"},
                 {4294967295u, " 4194303K"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        frontend::SavedFile f;
        f.name = "C:\\DATA\\A LONG FILE NAME.TXT";
        f.size = c.size;
        f.dos_date = static_cast<uint16_t>((44 << 9) | (3 << 5) | 14); // 2024-03-14
        // The seconds field counts in twos, so 28 stands for 56.
        f.dos_time = static_cast<uint16_t>((12 << 11) | (34 << 5) | 28);
        // 0x20 is the archive bit and 0x01 the read-only bit, printed as A..R.
        f.attributes = 0x21;
        f.method = 1;
        const std::string line = frontend::log_file_line(f);
        // Columns 3-14 name, 16-24 size, 26-33 date, 35-42 time, 44-47 attr, 49-52 comp, 54-58
        // ratio.
        EXPECT_EQ(line.substr(2, 12), "A LONG FILE~");
        EXPECT_EQ(line.substr(15, 9), c.size_column);
        EXPECT_EQ(line.substr(25, 8), "24-03-14");
        EXPECT_EQ(line.substr(34, 8), "12:34:56");
        EXPECT_EQ(line.substr(43, 4), "A..R");
        EXPECT_EQ(line.substr(48, 4), "lzw ");
        // substr() counts from 0 and the columns above from 1: this is column 59, and the full
        // name starts at column 60.
        EXPECT_EQ(line.substr(58, 1), " ");
        EXPECT_EQ(line.substr(59), "C:\\DATA\\A LONG FILE NAME.TXT\r\n");
    }
    // The ratio ends at column 58, so the heading and the rule reach exactly as far as the fixed
    // columns.
    EXPECT_EQ(std::string(frontend::kLogHeading).size(), 58u);
    EXPECT_EQ(std::string(frontend::kLogRule).size(), 58u);
}

} // namespace
