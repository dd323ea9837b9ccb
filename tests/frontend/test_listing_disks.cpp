// restore --list names the disk on which each file begins, from the indexes of the disks that
// are there, and null (or "-") for a file whose disk is not.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "tests/frontend/program_fixture.h"

namespace qvtest {
namespace {

class ListingDisks : public Programs {
  protected:
    // The set's data file of a disk, copied out by mtools.
    std::string data_file_of(int n) {
        const fs::path copy = root_ / ("data" + std::to_string(n));
        const std::string command = "MTOOLS_SKIP_CHECK=1 mcopy -n -i '" + disk(n).string() +
                                    "' ::QVBACKUP." + (n < 10 ? "00" : "0") + std::to_string(n) +
                                    " '" + copy.string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return read_file(copy);
    }
    // Each listed file's name and its "disk" field, as a JSON parser reads them.
    std::map<std::string, std::string> listed_disks() {
        const auto json = restore({"--list", "--json"});
        EXPECT_EQ(json.exit_status, 0) << json.output;
        write_file(root_ / "list.json", json.output);
        write_file(root_ / "disks.py",
                   "import json,sys\n"
                   "*files,summary=[json.loads(l) for l in open(sys.argv[1], encoding='utf-8')]\n"
                   "for f in files:\n"
                   "  assert f['disk'] is None or isinstance(f['disk'], int), f\n"
                   "  print(f['name'], 'null' if f['disk'] is None else f['disk'], sep='\\t')\n");
        const auto parsed = run_program(
            {"/usr/bin/python3", (root_ / "disks.py").string(), (root_ / "list.json").string()});
        EXPECT_EQ(parsed.exit_status, 0) << parsed.output << json.output;
        std::map<std::string, std::string> disks;
        std::istringstream lines(parsed.output);
        for (std::string line; std::getline(lines, line);) {
            const size_t tab = line.find('\t');
            disks[line.substr(0, tab)] = line.substr(tab + 1);
        }
        return disks;
    }
};

TEST_F(ListingDisks, EachFileIsOnTheDiskWhoseDataFileHoldsItsRecord) {
    make_tree();
    // Enough small files after the large ones for a third disk.
    for (int i = 0; i < 40; ++i)
        write_file(source() / "zz" / ("file" + std::to_string(i) + ".txt"),
                   random_bytes(20000, 100 + i));
    ASSERT_EQ(backup({source().string()}).exit_status, 0);
    ASSERT_TRUE(fs::exists(disk(3)));
    std::vector<std::string> data;
    for (int n = 1; fs::exists(disk(n)); ++n)
        data.push_back(data_file_of(n));

    const auto listed = listed_disks();
    ASSERT_EQ(listed.size(), 45u);
    std::set<std::string> disks_seen;
    for (const auto& [name, disk] : listed) {
        SCOPED_TRACE(name);
        // A record lies whole in one data file and carries the stored name; the only other
        // bytes that carry it are the log's, the set's last file. So the first data file that
        // holds the name is the one of the disk the file begins on.
        std::string holder = "null";
        for (size_t n = 0; n < data.size() && holder == "null"; ++n)
            if (data[n].find(name) != std::string::npos) holder = std::to_string(n + 1);
        EXPECT_EQ(disk, holder);
        disks_seen.insert(disk);
    }
    EXPECT_EQ(disks_seen, (std::set<std::string>{"1", "2", "3"}));

    // Without disk 2, its files have no disk; the others keep theirs, in the text form too.
    fs::rename(disk(2), root_ / "away.img");
    const auto without = listed_disks();
    ASSERT_EQ(without.size(), listed.size());
    for (const auto& [name, disk] : listed) {
        SCOPED_TRACE(name);
        EXPECT_EQ(without.at(name), disk == "2" ? "null" : disk);
    }
    const auto text = restore({"--list"});
    EXPECT_EQ(text.exit_status, 0) << text.output;
    for (const auto& [name, disk] : without) {
        const std::string column = disk == "null" ? "-" : disk;
        EXPECT_NE(
            text.output.find(std::string(5 - column.size(), ' ') + column + "  " + name + "\n"),
            std::string::npos)
            << name << "\n"
            << text.output;
    }
}

} // namespace
} // namespace qvtest
