// A restore of some files reads only the disks that hold them: it begins at the first disk a
// selected file begins on and ends once every selected file is done, and never passes over a
// disk that holds part of one.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/frontend/program_fixture.h"

namespace {

namespace fs = std::filesystem;
using qvtest::Programs;

class SelectedDisks : public Programs {
  protected:
    // Six files of 500,000 random bytes across five 720K disks, and the disk each begins on.
    // The last is never selected alone: where it ends the listing does not say.
    void SetUp() override {
        Programs::SetUp();
        for (char c = 'a'; c <= 'f'; ++c)
            write_file(source() / (std::string(1, c) + ".bin"), random_bytes(500000, c));
        ASSERT_EQ(backup({source().string()}).exit_status, 0);
        const auto listing = restore({"--list", "--json"});
        const std::regex file(R"re(\\([a-f])\.bin","path".*"disk":(\d+)\})re");
        for (std::sregex_iterator it(listing.output.begin(), listing.output.end(), file), end;
             it != end; ++it)
            begins_[(*it)[1].str()[0]] = std::stoi((*it)[2].str());
        ASSERT_EQ(begins_.size(), 6u) << listing.output;
        ASSERT_GT(begins_['e'], 2) << listing.output;
    }
    // The disks a run said it read, from its "Disk N:" lines.
    static std::set<int> disks_read(const std::string& output) {
        std::set<int> read;
        const std::regex line(R"(Disk (\d+):)");
        for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it)
            read.insert(std::stoi((*it)[1].str()));
        return read;
    }
    // From the disk `first` begins on to the one `next` (stored after it) begins on, where
    // `first` ends.
    std::set<int> disks_of(char first, char next) const {
        std::set<int> disks;
        for (int d = begins_.at(first); d <= begins_.at(next); ++d)
            disks.insert(d);
        return disks;
    }
    fs::path original(char c) const { return source() / (std::string(1, c) + ".bin"); }
    std::map<char, int> begins_;
};

TEST_F(SelectedDisks, OnlyTheDisksHoldingTheSelectedFilesAreRead) {
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::vector<char> restored;
        std::set<int> read;
    } cases[] = {
        {"the first file", {"a.bin"}, {'a'}, disks_of('a', 'b')},
        {"a file in the middle", {"c.bin"}, {'c'}, disks_of('c', 'd')},
        {"two files", {"b.bin", "d.bin"}, {'b', 'd'}, disks_of('b', 'e')},
        {"a pattern with an exclusion",
         {"[a-e].bin", "--exclude", "[abc].bin"},
         {'d', 'e'},
         disks_of('d', 'f')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(target());
        std::vector<std::string> args{"--to", target().string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = restore(args);
        EXPECT_EQ(r.exit_status, 0) << r.output;
        EXPECT_EQ(disks_read(r.output), c.read) << r.output;
        for (char f = 'a'; f <= 'f'; ++f) {
            const bool wanted =
                std::find(c.restored.begin(), c.restored.end(), f) != c.restored.end();
            ASSERT_EQ(fs::exists(restored_of(original(f))), wanted) << f;
            if (wanted) {
                EXPECT_EQ(read_file(restored_of(original(f))), read_file(original(f)));
            }
        }
    }
    // A check reads as little.
    const auto r = restore({"--test", "e.bin"});
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_EQ(disks_read(r.output), disks_of('e', 'f')) << r.output;
    EXPECT_NE(r.output.find("1 file good."), std::string::npos) << r.output;
}

// The first disk a selected file begins on cannot be read: where that file begins is then not
// known, so the walk reads from the start; the disk is named once, the file is named as not
// restored, and a file beginning later still comes back.
TEST_F(SelectedDisks, AnUnreadableFirstWantedDiskIsNamedAndPassedOver) {
    const int first = begins_['c'];
    ASSERT_LT(first, begins_['e']);
    {
        std::fstream image(disk(first), std::ios::in | std::ios::out | std::ios::binary);
        const std::string zeros(512, '\0');
        image.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    const auto r = restore({"--to", target().string(), "c.bin", "e.bin"});
    EXPECT_EQ(r.exit_status, 1) << r.output;
    EXPECT_EQ(qvtest::count_of(r.output, "disk " + std::to_string(first) + " skipped"), 1u)
        << r.output;
    EXPECT_NE(r.output.find("not restored: " + restored_of(original('c')).string()),
              std::string::npos)
        << r.output;
    EXPECT_FALSE(fs::exists(restored_of(original('c'))));
    EXPECT_EQ(read_file(restored_of(original('e'))), read_file(original('e')));
}

} // namespace
