// restore selects by the names users see, checks a set without writing anything and compares a
// set with the files on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "tests/frontend/program_fixture.h"

namespace qvtest {
namespace {

// The host files below `folder`, relative to it.
std::set<std::string> files_below(const fs::path& folder) {
    std::set<std::string> found;
    // Iterating a missing folder would throw; the early return lets a target that was never
    // created compare as an empty set.
    if (!fs::exists(folder)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) found.insert(fs::relative(entry.path(), folder).string());
    return found;
}

// restored() reports what lies under the target at that moment, so a test that restores more than
// once has to empty the target in between.
class SetChecks : public Programs {
  protected:
    // Adds six files to the five of make_tree(), and the tests count on the total: 11 files good,
    // 11 files the same, 13 once two more are written. A file added here changes those numbers and
    // the expected selections.
    void make_named_tree() {
        make_tree();
        // These two share their first eight characters, so cut to 8.3 they would both be
        // longfile.txt; the selections must still tell them apart.
        write_file(source() / "longfilename1.txt", "one\n");
        write_file(source() / "longfilename2.txt", "two\n");
        write_file(source() / "file with spaces.txt", "spaces\n");
        write_file(source() / "docs" / "Report.TXT", "report\n");
        write_file(source() / "docs" / "sub" / "deeper.md", "deeper\n");
        // Letters outside ASCII, selected later by a pattern in the other case: ünïcode.TXT has to
        // find this file.
        write_file(source() / "ÜNÏCODE.txt", "unicode\n");
    }
    // The files restored, relative to the source folder.
    std::set<std::string> restored() const { return files_below(restored_of(source())); }
};

TEST_F(SetChecks, PatternsSelectByLongNameAndPath) {
    make_named_tree();
    ASSERT_EQ(backup({source().string()}).exit_status, 0);
    struct Selection {
        std::vector<std::string> arguments;
        std::set<std::string> files;
    };
    const std::string src = source().string();
    const Selection selections[] = {
        {{"*.txt"},
         {"notes.txt", "longfilename1.txt", "longfilename2.txt", "file with spaces.txt",
          "docs/Report.TXT", "deep/er/empty.txt", "ÜNÏCODE.txt"}},
        {{"longfilename1.txt"}, {"longfilename1.txt"}},
        {{"ünïcode.TXT,file with spaces.txt"}, {"ÜNÏCODE.txt", "file with spaces.txt"}},
        {{"docs/*"}, {"docs/Report.TXT"}},
        {{"docs\\**"}, {"docs/Report.TXT", "docs/sub/deeper.md"}},
        {{src + "/bin/*"}, {"bin/noise.bin", "bin/more noise.dat"}},
        {{"*", "--exclude", "*.txt", "--exclude", "bin/"},
         {"docs/sub/deeper.md", "deep/A name longer than eight dot three.text"}},
        // The old rules see a long name cut to 8.3: ".text" is ".tex".
        {{"--dos-wildcards", "*.TXT"},
         {"notes.txt", "longfilename1.txt", "longfilename2.txt", "file with spaces.txt",
          "docs/Report.TXT", "deep/er/empty.txt", "ÜNÏCODE.txt"}},
        {{"--dos-wildcards", "LONG*.TXT,*.TEX"},
         {"longfilename1.txt", "longfilename2.txt",
          "deep/A name longer than eight dot three.text"}},
    };
    for (const auto& selection : selections) {
        std::string shown;
        for (const auto& a : selection.arguments)
            shown += a + " ";
        SCOPED_TRACE(shown);
        // Files restored for the row before would otherwise be counted in this one.
        fs::remove_all(target());
        std::vector<std::string> argv{"--to", target().string()};
        argv.insert(argv.end(), selection.arguments.begin(), selection.arguments.end());
        const auto run = restore(argv);
        EXPECT_EQ(run.exit_status, 0) << run.output;
        EXPECT_EQ(restored(), selection.files);
    }
}

// A good pattern next to a bad one: its file is still restored, yet the exit status is 1 and the
// completion line is held back, so a mistyped name cannot pass for a full restore.
TEST_F(SetChecks, APatternThatMatchesNothingIsNamedAndFailsTheRun) {
    make_named_tree();
    ASSERT_EQ(backup({source().string()}).exit_status, 0);
    const auto run = restore({"--to", target().string(), "notes.txt", "nosuch*.txt"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_NE(run.output.find("restore: nothing matched 'nosuch*.txt'"), std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("nothing matched 'notes.txt'"), std::string::npos);
    EXPECT_EQ(run.output.find("Restore is complete."), std::string::npos) << run.output;
    EXPECT_EQ(restored(), (std::set<std::string>{"notes.txt"}));
}

TEST_F(SetChecks, TestReadsAGoodSetAndWritesNothing) {
    make_named_tree();
    ASSERT_EQ(backup({source().string()}).exit_status, 0);
    ASSERT_TRUE(fs::exists(disk(2)));
    // Taken after the backup and over the whole of root_, not just the target, so a stray file
    // elsewhere below it would show too.
    const auto before = files_below(root_);
    const auto run = restore({"--test", "--to", target().string()});
    EXPECT_EQ(run.exit_status, 0) << run.output;
    EXPECT_NE(run.output.find("11 files good."), std::string::npos) << run.output;
    EXPECT_EQ(files_below(root_), before);
    EXPECT_FALSE(fs::exists(target()));
}

TEST_F(SetChecks, CompareNamesWhatChangedSinceTheBackup) {
    make_named_tree();
    // Stored with the first DOS date, and still the same as the set holds it.
    write_file(source() / "from 1975.txt", "old\n");
    // Access time and modification time, in that order. 170000000 seconds after the start of 1970
    // falls in May 1975, before 1980, where DOS dates begin.
    const timespec in_1975[2] = {{170000000, 0}, {170000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (source() / "from 1975.txt").c_str(), in_1975, 0), 0);
    write_file(source() / "touched.txt", "touched\n");
    ASSERT_EQ(backup({source().string()}).exit_status, 0);
    const auto same = restore({"--compare"});
    EXPECT_EQ(same.exit_status, 0) << same.output;
    EXPECT_NE(same.output.find("13 files the same, 0 differences."), std::string::npos)
        << same.output;

    // An hour is far beyond the two-second steps of a DOS time, so rounding cannot hide the
    // change.
    fs::last_write_time(source() / "touched.txt",
                        fs::last_write_time(source() / "touched.txt") + std::chrono::hours(1));

    write_file(source() / "notes.txt", read_file(source() / "notes.txt") + "one more line\n");
    // The same size, other bytes, the old time: only the content tells.
    const fs::path spaces = source() / "file with spaces.txt";
    // Read before the rewrite, which gives the file a new time.
    const auto written = fs::last_write_time(spaces);
    write_file(spaces, "SPACES\n");
    fs::last_write_time(spaces, written);
    fs::remove(source() / "docs" / "Report.TXT");
    write_file(source() / "docs" / "new.txt", "new\n");
    ::chmod((source() / "longfilename2.txt").c_str(), 0444);
    const auto run = restore({"--compare"});
    EXPECT_EQ(run.exit_status, 1);
    const std::string src = source().string();
    // One line for each change. The two kinds of missing are told apart: Report.TXT is in the set
    // but gone from the host, new.txt is on the host but was never stored. Mode 0444 takes away
    // write permission, which shows as a change of attributes.
    for (const std::string& expected :
         {src + "/notes.txt: size ", src + "/file with spaces.txt: content differs\n",
          src + "/docs/Report.TXT: missing on disk", src + "/docs/new.txt: missing from the set",
          src + "/longfilename2.txt: attributes differ",
          src + "/touched.txt: modification time differs"})
        EXPECT_NE(run.output.find(expected), std::string::npos) << expected << "\n" << run.output;
    // Of the 13 stored files four were changed and one was removed, leaving 8 the same. new.txt is
    // the sixth difference, though it is not among the 13.
    EXPECT_NE(run.output.find("8 files the same, 6 differences."), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("longfilename1.txt:"), std::string::npos);
}

// With --to, the set is compared with the files under the target and not with those at their
// original place: the edit at the end touches the copy alone, and is still found.
TEST_F(SetChecks, CompareUnderTargetFindsARestoredCopyTheSame) {
    make_named_tree();
    ASSERT_EQ(backup({source().string()}).exit_status, 0);
    ASSERT_EQ(restore({"--to", target().string()}).exit_status, 0);
    const auto run = restore({"--compare", "--to", target().string()});
    EXPECT_EQ(run.exit_status, 0) << run.output;
    EXPECT_NE(run.output.find("11 files the same"), std::string::npos) << run.output;

    // With a selection, the files it leaves out are no difference.
    const auto chosen = restore({"--compare", "--to", target().string(), "notes.txt"});
    EXPECT_EQ(chosen.exit_status, 0) << chosen.output;
    EXPECT_NE(chosen.output.find("1 file the same, 0 differences."), std::string::npos)
        << chosen.output;

    // relative_path() drops the leading slash; joining an absolute path would discard the target
    // and name the source file itself.
    const fs::path copy = target() / source().relative_path() / "notes.txt";
    ASSERT_TRUE(fs::exists(copy));
    write_file(copy, read_file(copy) + "edited\n");
    const auto edited = restore({"--compare", "--to", target().string(), "notes.txt"});
    EXPECT_EQ(edited.exit_status, 1) << edited.output;
    EXPECT_NE(edited.output.find("0 files the same, 1 difference."), std::string::npos)
        << edited.output;
}

// Exclusions win over the list: cache and scratch.tmp are both named in it and still stay out of
// the set.
TEST_F(SetChecks, BackupTakesAListOfPathsAndLeavesOutWhatIsExcluded) {
    make_named_tree();
    write_file(source() / "cache" / "x.bin", "cached\n");
    write_file(source() / "scratch.tmp", "scratch\n");
    // A file with an excluded folder's name is no folder.
    write_file(source() / "bin" / "cache", "a file\n");
    // A find listing: folders and the files in them, a file twice.
    const std::string src = source().string();
    // The list also has an empty line and a line ending in CR LF, and neither may upset the
    // reading. Listing docs brings in docs/sub/deeper.md, which is not named itself.
    write_file(root_ / "list.txt", src + "/docs\n" + src + "/docs/Report.TXT\n\n" + src +
                                       "/notes.txt\r\n" + src + "/cache\n" + src +
                                       "/scratch.tmp\n" + src + "/notes.txt\n");
    // Paths from the list and from the command line go into one set. CACHE/ also shows that
    // exclusions ignore case, and its trailing slash limits it to folders, so the file bin/cache
    // is kept.
    const auto made = backup({"--files-from", (root_ / "list.txt").string(), "--exclude", "*.tmp",
                              "--exclude", "CACHE/", src + "/bin"});
    ASSERT_EQ(made.exit_status, 0) << made.output;
    ASSERT_EQ(restore({"--to", target().string()}).exit_status, 0);
    EXPECT_EQ(restored(),
              (std::set<std::string>{"docs/Report.TXT", "docs/sub/deeper.md", "notes.txt",
                                     "bin/noise.bin", "bin/more noise.dat", "bin/cache"}));
    // A list that cannot be read ends the run with status 2, not the 1 that a pattern without a
    // match gives restore.
    const auto nothing = backup({"--files-from", (root_ / "missing.txt").string()});
    EXPECT_EQ(nothing.exit_status, 2);
    EXPECT_NE(nothing.output.find("backup: cannot read '"), std::string::npos) << nothing.output;
}

TEST_F(SetChecks, ListShowsTheCatalogueAndJsonParsesToTheSourceTree) {
    make_named_tree();
    ASSERT_EQ(backup({source().string()}).exit_status, 0);
    const auto text = restore({"--list", "docs/**"});
    EXPECT_EQ(text.exit_status, 0) << text.output;
    EXPECT_NE(text.output.find("Catalogue read from " + disk(2).string() + "\n"), std::string::npos)
        << text.output;
    std::string stored = "C:" + (source() / "docs" / "Report.TXT").string();
    std::replace(stored.begin(), stored.end(), '/', '\\');
    EXPECT_NE(text.output.find("  A...    0%  stor    2  " + stored + "\n"), std::string::npos)
        << text.output;
    EXPECT_NE(text.output.find("\n2 files, 14 bytes, 2 disks\n"), std::string::npos) << text.output;

    const auto json = restore({"--list", "--json", "--to", target().string()});
    ASSERT_EQ(json.exit_status, 0) << json.output;
    write_file(root_ / "list.json", json.output);
    // Parsed by a JSON parser of its own: each object as "path<TAB>size<TAB>modified<TAB>name".
    const std::string script =
        "import json,sys\n"
        "objs=[json.loads(l) for l in open(sys.argv[1], encoding='utf-8')]\n"
        "*files,summary=objs\n"
        "assert summary['summary'] is True and summary['files']==len(files), summary\n"
        "assert summary['bytes']==sum(f['size'] for f in files) and summary['disks']==2, summary\n"
        "for f in files:\n"
        "  assert f['method'] in ('stor','lzw','rle') and f['attributes'][0]=='A' and "
        "isinstance(f['ratio'], int), f\n"
        "  print(f['path'], f['size'], f['modified'], f['name'].replace(chr(92),'/'), sep='\\t')\n";
    write_file(root_ / "check.py", script);
    // The script ends with a non-zero status when a line is not JSON or an assertion fails. It
    // takes the last object as the summary and those before it as files.
    const auto parsed = run_program(
        {"/usr/bin/python3", (root_ / "check.py").string(), (root_ / "list.json").string()});
    ASSERT_EQ(parsed.exit_status, 0) << parsed.output << json.output;
    std::set<std::string> expected, listed;
    for (const auto& entry : fs::recursive_directory_iterator(source())) {
        if (!entry.is_regular_file()) continue;
        // The file's own second, which the set keeps to the two seconds below it: the same
        // minute. (A time worked out from the clocks' difference may fall in the next one.)
        struct stat status {};
        ASSERT_EQ(::stat(entry.path().c_str(), &status), 0);
        const std::time_t written = status.st_mtime;
        char when[32];
        std::tm local{};
        localtime_r(&written, &local);
        // Stops after the minute's colon, giving 17 characters such as 2024-03-14T12:34: in local
        // time.
        std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:", &local);
        expected.insert(restored_of(entry.path()).string() + "\t" +
                        std::to_string(entry.file_size()) + "\t" + when +
                        "\tC:" + entry.path().string());
    }
    std::istringstream lines(parsed.output);
    for (std::string line; std::getline(lines, line);) {
        // The seconds are the set's, in two-second steps: compared to the minute.
        const size_t seconds = line.find('\t', line.find('\t') + 1) + 1 + 17;
        // The modified field starts after the second tab. Its first 17 characters stay and the two
        // digits of the seconds go, so 2024-03-14T12:34:56 becomes 2024-03-14T12:34: and can equal
        // the expected form.
        listed.insert(line.erase(seconds, 2));
    }
    EXPECT_EQ(listed, expected);
}

} // namespace
} // namespace qvtest
