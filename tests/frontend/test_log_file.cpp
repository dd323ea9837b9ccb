#include <gtest/gtest.h>

#include <filesystem>

#include "frontend/log_file.h"
#include "frontend/log_writer.h"
#include "tests/support/host_files.h"

namespace {

namespace fs = std::filesystem;
using frontend::LogFile;

// A volume written again cuts the log back to where it began; the lines added after must land
// there, not where the stream stood before the cut, and read back as lines.
TEST(LogFile, LinesAddedAfterACutFollowWhatWasKept) {
    const fs::path folder = qvtest::fresh_test_folder("qvlog");
    LogFile log;
    ASSERT_TRUE(log.create((folder / "SET.LOG").string()));
    ASSERT_TRUE(log.append("C kept\r\n"));
    const long kept = log.size();
    ASSERT_TRUE(log.append("C dropped with the volume written again\r\n"));
    ASSERT_TRUE(log.truncate(kept));
    ASSERT_TRUE(log.append("C after\r\n"));
    ASSERT_TRUE(log.flush());
    EXPECT_EQ(qvtest::read_file(log.path()), "C kept\r\nC after\r\n");

    log.rewind();
    std::vector<std::string> lines;
    for (std::string line; log.next_line(line);)
        lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"C kept", "C after"}));

    log.remove();
    EXPECT_FALSE(fs::exists(folder / "SET.LOG"));
    fs::remove_all(folder);
}

// The name is everything after the columns, blanks and odd bytes included; only a saved
// file's line has one.
TEST(LogFile, SavedNameIsTakenWholeFromAFileLineOnly) {
    for (const std::string name :
         {"A:\\DIR\\FILE.TXT", "A:\\TRAILING  ", "A:\\C LINE", "A:\\ENDS\r", "A:\\NEW\nLINE"}) {
        frontend::SavedFile saved;
        saved.name = name;
        std::string line = frontend::log_file_line(saved);
        ASSERT_EQ(line.substr(line.size() - 2), "\r\n");
        std::FILE* log = std::tmpfile();
        ASSERT_NE(log, nullptr);
        std::fputs(line.c_str(), log);
        std::rewind(log);
        std::string read;
        EXPECT_TRUE(frontend::read_log_line(log, read)); // as the log is read: CR LF gone
        std::fclose(log);
        EXPECT_EQ(frontend::saved_name_of_log_line(read), name);
    }
    for (const std::string& line : {std::string("C ") + frontend::kLogHeading, std::string("V 1"),
                                    std::string("E A:\\X.TXT cannot be read"), std::string("  ")})
        EXPECT_EQ(frontend::saved_name_of_log_line(line), std::nullopt) << line;
}

} // namespace
