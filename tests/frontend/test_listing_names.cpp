// restore --list tells of every stored file whatever bytes its name holds and whatever its date:
// names with line breaks, carriage returns and bytes that are no UTF-8, a file dated past 2099.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>

#include "tests/frontend/program_fixture.h"

namespace qvtest {
namespace {

class ListingNames : public Programs {
  protected:
    // Each listed file as a JSON parser reads it: its name's bytes in hex, then the date.
    std::vector<std::string> parsed_json(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{"--list", "--json"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        const auto json = restore(argv);
        write_file(root_ / "list.json", json.output);
        write_file(root_ / "names.py",
                   "import json,sys\n"
                   "*files,summary=[json.loads(l) for l in open(sys.argv[1], encoding='utf-8')]\n"
                   "assert summary['files'] == len(files), summary\n"
                   "for f in files:\n"
                   "  raw = bytes.fromhex(f['name_hex']) if 'name_hex' in f else "
                   "f['name'].encode('utf-8')\n"
                   "  print(raw.hex(), f['modified'])\n");
        const auto parsed = run_program(
            {"/usr/bin/python3", (root_ / "names.py").string(), (root_ / "list.json").string()});
        EXPECT_EQ(parsed.exit_status, 0) << parsed.output << json.output;
        std::vector<std::string> lines;
        std::istringstream in(parsed.output);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    static std::string hex(const std::string& bytes) {
        std::string out;
        for (const unsigned char c : bytes) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", c);
            out += two;
        }
        return out;
    }
    std::string stored(const std::string& name) const {
        std::string path = "C:" + (source() / name).string();
        for (char& c : path)
            if (c == '/') c = '\\';
        return path;
    }
    static void date(const fs::path& path, time_t when) {
        const timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
};

// Names of odd bytes, each beside how the text listing writes it.
const std::vector<std::pair<std::string, std::string>>& odd_names() {
    static const std::vector<std::pair<std::string, std::string>> names{
        {"new\nline", "new\\nline"},
        {"bad\xff\xfe", "bad\\377\\376"},
        {"bad\xfe\xff", "bad\\376\\377"},
        {"cr\r\nlf", "cr\\r\\nlf"},
        {"end\r", "end\\r"},
        {"a long name\r\nbroken.txt", "a long name\\r\\nbroken.txt"},
        {"x\r\ny", "x\\r\\ny"},
        {"plain", "plain"}};
    return names;
}

TEST_F(ListingNames, EveryStoredFileIsListedByItsOwnBytesAndFullYear) {
    const auto& names = odd_names();
    for (const auto& [name, shown] : names)
        write_file(source() / name, name);
    write_file(source() / "y2107", "far");
    date(source() / "y2107", 4339958400); // 2107-07-12 00:00:00 UTC
    ASSERT_EQ(backup({source().string()}).exit_status, 0);

    const auto text = restore({"--list"});
    EXPECT_EQ(text.exit_status, 0) << text.output;
    for (const auto& [name, shown] : names)
        EXPECT_NE(text.output.find("  " + stored(shown) + "\n"), std::string::npos) << shown << "\n"
                                                                                    << text.output;
    EXPECT_NE(text.output.find("9 files, "), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("  2107-07-1"), std::string::npos) << text.output;
    EXPECT_EQ(text.output.find("2007-"), std::string::npos) << text.output;

    std::set<std::string> json_names;
    for (const auto& line : parsed_json()) {
        json_names.insert(line.substr(0, line.find(' ')));
        if (line.find(hex(stored("y2107"))) == 0) {
            EXPECT_EQ(line.substr(line.find(' ') + 1, 4), "2107") << line;
        }
    }
    std::set<std::string> expected{hex(stored("y2107"))};
    for (const auto& [name, shown] : names)
        expected.insert(hex(stored(name)));
    EXPECT_EQ(json_names, expected);
}

// A line break or carriage return in a name cuts the log's line of the file; its record must
// still be known from the log, so that the file comes back and the checks count it.
TEST_F(ListingNames, EveryFileWhateverItsNameHoldsIsRestoredAndChecked) {
    for (const auto& [name, shown] : odd_names())
        write_file(source() / name, "bytes of " + shown);
    ASSERT_EQ(backup({source().string()}).exit_status, 0);
    const auto restored = restore({"--to", target().string()});
    EXPECT_EQ(restored.exit_status, 0) << restored.output;
    EXPECT_NE(restored.output.find("8 files restored."), std::string::npos) << restored.output;
    for (const auto& [name, shown] : odd_names())
        EXPECT_EQ(read_file(restored_of(source() / name)), "bytes of " + shown) << shown;
    const auto checked = restore({"--test"});
    EXPECT_EQ(checked.exit_status, 0) << checked.output;
    EXPECT_NE(checked.output.find("8 files good."), std::string::npos) << checked.output;
}

// The archive bits are cleared by the names the log lists, read again from its lines: a name
// with a line break must get its bit cleared too, or every incremental backup saves it again.
TEST_F(ListingNames, EveryArchiveBitIsClearedWhateverTheNameHolds) {
    for (const auto& [name, shown] : odd_names())
        write_file(source() / name, "bytes of " + shown);
    const auto full = backup({"--reset-archive", source().string()});
    EXPECT_EQ(full.exit_status, 0) << full.output;
    EXPECT_EQ(full.output.find("cannot be cleared"), std::string::npos) << full.output;
    fs::create_directories(root_ / "inc");
    const auto incremental =
        run_program({program_path("backup"), "--yes", "-d", "A", "-t", "720K", "--disks",
                     (root_ / "inc" / "inc%03d.img").string(), "--incremental", source().string()});
    EXPECT_EQ(incremental.exit_status, 0) << incremental.output;
    EXPECT_NE(incremental.output.find("nothing to save"), std::string::npos) << incremental.output;
    EXPECT_TRUE(fs::is_empty(root_ / "inc"));
}

TEST_F(ListingNames, NamesWithLineBreaksAreMendedFromTheLogAlone) {
    // The disk that holds their records is gone: only the log's lines tell of them, broken
    // inside the columns (a short name holding CR LF) or inside the folder part of the name.
    write_file(source() / "a\r\nb", "x");
    write_file(source() / "dir\r\nx" / "f.txt", "y");
    write_file(source() / "z.bin", random_bytes(900000, 3));
    ASSERT_EQ(backup({source().string()}).exit_status, 0);
    ASSERT_TRUE(fs::exists(disk(2)));
    fs::remove(disk(1));

    const auto text = restore({"--list"});
    EXPECT_EQ(text.exit_status, 0) << text.output;
    for (const char* shown : {"a\\r\\nb", "dir\\r\\nx\\f.txt"})
        EXPECT_NE(text.output.find("-  " + stored(shown) + "\n"), std::string::npos)
            << shown << "\n"
            << text.output;
    EXPECT_NE(text.output.find("3 files, "), std::string::npos) << text.output;
}

} // namespace
} // namespace qvtest
