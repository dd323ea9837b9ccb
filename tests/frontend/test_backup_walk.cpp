// What backup finds in a tree and what the set then holds: links, special files, entries a
// set cannot hold, empty folders, files older than DOS dates and changes an incremental run
// must see. Every entry met is either restored exactly or named with its reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "frontend/texts.h"
#include "platform/dos/dos_state.h"
#include "tests/support/host_files.h"
#include "tests/support/program_runner.h"
#include "tests/support/small_file_system.h"

namespace {

namespace fs = std::filesystem;
using qvtest::files_below;
using qvtest::program_path;
using qvtest::read_file;
using qvtest::run_program;
using qvtest::write_file;
using Files = std::map<std::string, std::string>;

// Binding is what makes the entry in the file system, and closing the descriptor does not remove
// it, so the walk meets a socket nobody listens on. sun_path is a small fixed array and snprintf
// would cut a longer path, so the path has to be short. The assertion ends this helper, not the
// test that called it.
void make_socket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

// Moves the time of last write and leaves the time of last access as it is. A link would get the
// time itself, not its target. The host sets the change time to now whatever is asked for here, so
// a time put back this way still leaves that trace.
void set_written(const fs::path& path, time_t seconds, long nanoseconds = 0) {
    const timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Holds one root with the files to save beside the folder of images. The set in disks stays there
// between runs, so a test that wants the next backup to start without one has to empty that folder
// itself.
class BackupWalk : public testing::Test {
  protected:
    void SetUp() override {
        // Short, so that a long name is long only where a test makes it so.
        char pattern[] = "/tmp/qvw-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the pattern has to be an array of its
        // own, and root_ can be taken from it only afterwards.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "disks");
    }
    void TearDown() override { fs::remove_all(root_); }

    // Arguments beginning with '@' name a path below the test's root.
    qvtest::ProgramResult backup(const std::vector<std::string>& extra) {
        std::vector<std::string> argv{program_path("backup"),
                                      "--yes",
                                      "-d",
                                      "A",
                                      "-t",
                                      "1.44M",
                                      "--disks",
                                      (root_ / "disks" / "disk%03d.img").string()};
        // "@t" becomes the folder t below the root and "@" alone the root itself; options such as
        // "--yes" pass unchanged.
        for (const auto& a : extra)
            argv.push_back(a[0] == '@' ? (root_ / a.substr(1)).string() : a);
        return run_program(argv);
    }
    // Arguments go through as they are: '@' means nothing here, so callers give full paths.
    qvtest::ProgramResult restore(const std::vector<std::string>& extra) {
        std::vector<std::string> argv{program_path("restore"),
                                      "--yes",
                                      "-d",
                                      "A",
                                      "-t",
                                      "1.44M",
                                      "--disks",
                                      (root_ / "disks" / "disk%03d.img").string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run_program(argv);
    }
    // Restores the whole set into a fresh folder: the files it gave, relative to the root.
    Files restored() {
        const fs::path target = root_ / "restored";
        // Files of an earlier call would otherwise be counted as part of this set.
        fs::remove_all(target);
        const auto r = restore({"--to", target.string()});
        EXPECT_EQ(r.exit_status, 0) << r.output;
        // Restored files lie under the target by their whole former path; taking the root's part
        // off leaves keys such as "t/a.txt", the form in which the tests write what they expect.
        return files_below(target / root_.relative_path());
    }
    fs::path root_;
};

// One row of the table below: make builds a tree in the empty root, args go to backup() with their
// '@' names, and the other fields say what must come back and what must be told.
struct WalkCase {
    const char* what;
    std::function<void(const fs::path& root)> make;
    std::vector<std::string> args;
    Files saved;                                            // relative to the root
    // The reason is searched for as the start of what follows the path, so "symbolic link" would
    // also be found in the longer "symbolic link to a folder that holds it".
    std::vector<std::pair<std::string, std::string>> named; // path, reason
    // In the table this is 1 where an entry is named as not saved and 0 otherwise. Empty folders
    // and the set's own images leave it at 0.
    int exit_status;
    std::vector<std::string> empty_folders;
};

// The rows run one after another in the same root, each from an emptied one. What was saved is
// checked by restoring it, and what was not is looked for twice: in the output of the backup and
// in the listing of the set.
TEST_F(BackupWalk, EveryEntryIsSavedOrNamedWithItsReason) {
    // Making a device node takes privileges an ordinary user lacks, so without them the row runs
    // with the fifos and the socket alone.
    const bool may_make_devices = ::geteuid() == 0;
    // Files of 1970, 1977 and 2000, at noon UTC.
    const auto make_dated = [](const fs::path& r) {
        // Seconds since 1970: 43200 is noon of its first day, 233496000 is 2702 and a half days,
        // noon on 1977-05-26, and 946728000 is noon on 2000-01-01. Noon keeps the local day the
        // same in nearly all time zones, which matters since --since and --until go by days.
        for (const auto& [name, seconds] :
             {std::pair{"y1970", 43200L}, std::pair{"y1977", 233496000L},
              std::pair{"y2000", 946728000L}}) {
            write_file(r / "t" / name, std::string(name).substr(1));
            set_written(r / "t" / name, seconds);
        }
    };
    // Made once, since one row both writes these bytes and expects them back. Together they are
    // 2,100,000 bytes, more than the 1,474,560 of a 1.44M image, so a first image is full before
    // the walk has passed the folder "a".
    const std::string noise[] = {qvtest::random_bytes(700'000, 1), qvtest::random_bytes(700'000, 2),
                                 qvtest::random_bytes(700'000, 3)};
    std::vector<std::pair<std::string, std::string>> special_files{
        {"t/fifo", "not a regular file"},
        {"t/socket", "not a regular file"},
        {"named-fifo", "not a regular file"}};
    // Has to be settled before the table is built, because the row takes a copy of this list.
    if (may_make_devices) special_files.push_back({"t/null", "not a regular file"});
    const WalkCase cases[] = {
        {"plain tree",
         [](const fs::path& r) {
             write_file(r / "t/a.txt", "alpha");
             write_file(r / "t/sub/b.txt", "beta");
         },
         {"@t"},
         {{"t/a.txt", "alpha"}, {"t/sub/b.txt", "beta"}},
         {},
         0,
         {}},
        {"links inside folders are named, not followed",
         [](const fs::path& r) {
             write_file(r / "t/a.txt", "alpha");
             // Lies outside the folder saved: if to-folder were followed, this file would turn up
             // in the restored set and the comparison would fail.
             write_file(r / "out/o.txt", "outside");
             fs::create_symlink("a.txt", r / "t/to-file");
             fs::create_symlink("../out", r / "t/to-folder");
             fs::create_symlink("nowhere", r / "t/dangling");
         },
         {"@t"},
         {{"t/a.txt", "alpha"}},
         {{"t/to-file", "symbolic link"},
          {"t/to-folder", "symbolic link"},
          {"t/dangling", "symbolic link"}},
         1,
         {}},
        {"--follow-links saves what links inside folders lead to",
         [](const fs::path& r) {
             write_file(r / "t/a.txt", "alpha");
             write_file(r / "out/o.txt", "outside");
             fs::create_symlink("a.txt", r / "t/to-file");
             // A link's target is read from the folder that holds the link, so this leads to "out"
             // beside "t". What it holds is expected under the link's own path, t/to-folder/o.txt,
             // and not under out.
             fs::create_symlink("../out", r / "t/to-folder");
         },
         {"-L", "@t"},
         {{"t/a.txt", "alpha"}, {"t/to-file", "alpha"}, {"t/to-folder/o.txt", "outside"}},
         {},
         0,
         {}},
        {"a link back up the tree is met once and named",
         [](const fs::path& r) {
             write_file(r / "t/a.txt", "alpha");
             write_file(r / "t/sub/b.txt", "beta");
             // Leads from t/sub back to t. Following it would come to sub and to this link again
             // without end, so it has to be recognised as a folder the walk is already in.
             fs::create_symlink("..", r / "t/sub/up");
             // With links followed this is a failed read, told with the host's reason; without the
             // option the same link is named as "symbolic link".
             fs::create_symlink("nowhere", r / "t/dangling");
         },
         {"--follow-links", "@t"},
         {{"t/a.txt", "alpha"}, {"t/sub/b.txt", "beta"}},
         {{"t/sub/up", "symbolic link to a folder that holds it"},
          {"t/dangling", "cannot be read: No such file or directory"}},
         1,
         {}},
        {"links named on the command line are followed",
         [](const fs::path& r) {
             write_file(r / "real/a.txt", "alpha");
             write_file(r / "real/sub/b.txt", "beta");
             fs::create_symlink("real/a.txt", r / "file-link");
             // No --follow-links is given, yet the files come back, and under the link's name:
             // "real" was not asked for, so no path begins with it.
             fs::create_symlink("real", r / "folder-link");
             fs::create_symlink("nowhere", r / "dangling");
         },
         {"@file-link", "@folder-link", "@dangling"},
         {{"file-link", "alpha"},
          {"folder-link/a.txt", "alpha"},
          {"folder-link/sub/b.txt", "beta"}},
         {{"dangling", "cannot be read: No such file or directory"}},
         1,
         {}},
        {"fifos, sockets and devices are not regular files",
         [may_make_devices](const fs::path& r) {
             write_file(r / "t/a.txt", "alpha");
             // Nothing writes to this fifo, and a plain open for reading would wait for a writer
             // forever. The program has to tell by the type of the entry before it opens it. The
             // second fifo checks the same for a path given on the command line.
             ASSERT_EQ(::mkfifo((r / "t/fifo").c_str(), 0644), 0);
             ASSERT_EQ(::mkfifo((r / "named-fifo").c_str(), 0644), 0);
             make_socket(r / "t/socket");
             if (may_make_devices) {
                 ASSERT_EQ(::mknod((r / "t/null").c_str(), S_IFCHR | 0644, ::makedev(1, 3)), 0);
             }
         },
         {"@t", "@named-fifo"},
         {{"t/a.txt", "alpha"}},
         special_files,
         1,
         {}},
        {"entries a set cannot hold",
         [](const fs::path& r) {
             write_file(r / "t/a.txt", "alpha");
             // Linux file systems commonly take names of up to 255 bytes, so the host can make
             // this one though a set has no room for it.
             write_file(r / "t" / std::string(140, 'n'), "long");
             const fs::path big = r / "t/big.bin";
             write_file(big, "");
             // The boundary itself: 4,294,967,296 is one more than 32 bits can hold. Extending the
             // file writes no data, so the test needs no such space.
             fs::resize_file(big, uint64_t{1} << 32); // exactly 4 GiB, sparse
         },
         {"@t"},
         {{"t/a.txt", "alpha"}},
         {{"t/" + std::string(140, 'n'), "name longer than a set can hold"},
          {"t/big.bin", "4 GiB or larger"}},
         1,
         {}},
        // Stored names join folders with '\\': such a Linux name would come back as another path.
        {"names that hold the set's folder separator",
         [](const fs::path& r) {
             // One file in t whose name is a\b.txt. Joined with the set's separator it would read
             // the same as b.txt in folder a, so the two get different contents and a mix-up would
             // show.
             write_file(r / "t/a\\b.txt", "one");
             write_file(r / "t/a/b.txt", "nine");
             // Here the folder has the separator in its name. The entry named is the file below
             // it, with its full path.
             write_file(r / "t/x\\y/z", "below");
         },
         {"@t"},
         {{"t/a/b.txt", "nine"}},
         {{"t/a\\b.txt", "name holds '\\', which a set cannot hold"},
          {"t/x\\y/z", "name holds '\\', which a set cannot hold"}},
         1,
         {}},
        // The emulated DOS takes them as wildcards only where no host name is exactly so.
        {"'?' and '*' are ordinary bytes of a name",
         [](const fs::path& r) {
             // Read as a pattern this name also fits q1.txt, as st*r fits star and *.* fits the
             // lot. Different contents show whether the file opened was the one with exactly that
             // name.
             write_file(r / "t/q?.txt", "question");
             write_file(r / "t/q1.txt", "one");
             write_file(r / "t/st*r", "star");
             write_file(r / "t/star", "plain");
             write_file(r / "t/*.*", "all");
             write_file(r / "t/d?r/in.txt", "inside");
         },
         {"@t"},
         {{"t/q?.txt", "question"},
          {"t/q1.txt", "one"},
          {"t/st*r", "star"},
          {"t/star", "plain"},
          {"t/*.*", "all"},
          {"t/d?r/in.txt", "inside"}},
         {},
         0,
         {}},
        // The walk goes by name: it reaches the images once the files before them are saved.
        {"a set whose images lie in the tree holds none of them, not even those it makes",
         [&](const fs::path& r) {
             for (int i = 0; i < 3; ++i)
                 write_file(r / "a" / ("n" + std::to_string(i)), noise[i]);
         },
         {"@"},
         {{"a/n0", noise[0]}, {"a/n1", noise[1]}, {"a/n2", noise[2]}},
         {},
         0,
         {}},
        {"empty folders are named in the summary",
         [](const fs::path& r) {
             write_file(r / "t/a.txt", "alpha");
             // Makes two folders, but t/empty holds one and so is not empty itself: "deeper" and
             // "hollow" are the two the summary must name.
             fs::create_directories(r / "t/empty/deeper");
             fs::create_directories(r / "t/hollow");
         },
         {"@t"},
         {{"t/a.txt", "alpha"}},
         {},
         0,
         {"t/empty/deeper", "t/hollow"}},
        // Days are judged by the files' own times, before 1980 too, not by the date stored.
        {"--until takes files before 1980 by their own day",
         [&](const fs::path& r) { make_dated(r); },
         {"--until", "1978-01-01", "@t"},
         {{"t/y1970", "1970"}, {"t/y1977", "1977"}},
         {},
         0,
         {}},
        {"--since leaves out files before its day, before 1980 too",
         [&](const fs::path& r) { make_dated(r); },
         {"--since", "1975-01-01", "@t"},
         {{"t/y1977", "1977"}, {"t/y2000", "2000"}},
         {},
         0,
         {}},
        {"--rle-for leaves the paths after it alone",
         [](const fs::path& r) {
             // If --rle-for took the next argument as another pattern, "docs" would never be saved
             // and this file would be missing from the set.
             write_file(r / "docs/PIC.BMP", std::string(3000, 'x') + std::string(3000, 'y'));
             write_file(r / "proj/b.txt", "beta");
         },
         {"--rle-for", "*.BMP", "@docs", "@proj"},
         {{"docs/PIC.BMP", std::string(3000, 'x') + std::string(3000, 'y')},
          {"proj/b.txt", "beta"}},
         {},
         0,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Takes the images of the row before away too, so a backup that wrote nothing could not
        // pass on an old set.
        fs::remove_all(root_);
        fs::create_directories(root_ / "disks");
        // A failed assertion inside make ends only that function; the row still goes on to its
        // backup.
        c.make(root_);
        const auto b = backup(c.args);
        EXPECT_EQ(b.exit_status, c.exit_status) << b.output;
        // Compares whole maps: a missing file, a surplus one and wrong contents all fail.
        EXPECT_EQ(restored(), c.saved);
        for (const auto& [path, reason] : c.named)
            EXPECT_NE(b.output.find("backup: " + (root_ / path).string() + ": " + reason),
                      std::string::npos)
                << path << " not named with '" << reason << "' in\n"
                << b.output;
        const size_t named = c.named.size();
        // The full stop matters: the line about empty folders ends in "not saved:" and must not be
        // taken for this one.
        EXPECT_EQ(b.output.find(" not saved.") != std::string::npos, named > 0) << b.output;
        EXPECT_NE(b.output.find(named > 0 ? texts::BackupIncomplete : texts::BackupComplete),
                  std::string::npos)
            << b.output;
        // The comma and the blank pin the number down: ", 2 not saved." is not found in ", 12 not
        // saved.".
        if (named > 0) {
            EXPECT_NE(b.output.find(", " + std::to_string(named) + " not saved."),
                      std::string::npos);
        }
        if (!c.empty_folders.empty()) {
            EXPECT_NE(b.output.find(std::to_string(c.empty_folders.size()) +
                                    " empty folders, which a set cannot hold, not saved:"),
                      std::string::npos)
                << b.output;
        }
        // The indent and the line end make this match a whole line, so "t/empty" would not be
        // satisfied by "t/empty/deeper".
        for (const auto& folder : c.empty_folders)
            EXPECT_NE(b.output.find("  " + (root_ / folder).string() + "\n"), std::string::npos)
                << b.output;
        // The reasons have to be kept in the set as well, on lines that begin with "E", so that
        // whoever lists it later still learns what it lacks.
        const auto listing = restore({"--list"});
        for (const auto& [path, reason] : c.named)
            EXPECT_NE(listing.output.find("E " + (root_ / path).string() + ": " + reason),
                      std::string::npos)
                << listing.output;
    }
}

TEST_F(BackupWalk, TheSetsOwnImagesInTheFoldersSavedAreNamedAsLeftOut) {
    // The walk goes by name: "disks" comes after "a", so both images are there when it comes.
    write_file(root_ / "a" / "big", qvtest::random_bytes(1'600'000, 3));
    // Saves the root, which holds the images being written. The 1,600,000 bytes of "big" do not
    // fit in the 1,474,560 of one image, hence the two that are expected below.
    const auto b = backup({"@"});
    // Leaving out the set's own files is no failure: the status stays 0 and the backup counts as
    // complete.
    ASSERT_EQ(b.exit_status, 0) << b.output;
    EXPECT_NE(b.output.find(texts::BackupComplete), std::string::npos) << b.output;
    const std::string named = "Left out, since they are this set's own files:\n  " +
                              (root_ / "disks" / "disk001.img").string() + "\n  " +
                              (root_ / "disks" / "disk002.img").string() + "\n";
    EXPECT_NE(b.output.find(named), std::string::npos) << b.output;
    // The same length and seed give the same bytes again, so the contents are checked without
    // keeping a copy.
    EXPECT_EQ(restored(), (Files{{"a/big", qvtest::random_bytes(1'600'000, 3)}}));
}

// A --temp-dir inside a folder saved holds the run's scratch folder: none of it is saved.
TEST_F(BackupWalk, TheRunsScratchFolderInAFolderSavedIsLeftOut) {
    write_file(root_ / "a" / "kept.txt", "kept\n");
    const auto b = backup({"--temp-dir", (root_ / "a").string(), "@a"});
    ASSERT_EQ(b.exit_status, 0) << b.output;
    // The rest of the folder's name differs from run to run, so the search stops at the part that
    // is fixed.
    EXPECT_NE(b.output.find("Left out, since they are this set's own files:\n  " +
                            (root_ / "a" / "QVRUN-").string()),
              std::string::npos)
        << b.output;
    EXPECT_EQ(restored(), (Files{{"a/kept.txt", "kept\n"}}));
}

// ".." after a link leaves the link's target, as every other program reads it: the folder and
// the file named so are the ones saved, and a run whose path reaches a file writes a set of it.
TEST_F(BackupWalk, ParentOfALinkIsThatOfItsTarget) {
    write_file(root_ / "real/rfile", "r\n");
    write_file(root_ / "real/inner/ifile", "i\n");
    write_file(root_ / "here/hfile", "h\n");
    // So here/lnk/.. is "real". Striking "lnk/.." out of the text would give "here" instead, and
    // hfile would then turn up in the result; no row expects it.
    fs::create_directory_symlink(root_ / "real/inner", root_ / "here/lnk");
    const Files real{{"real/rfile", "r\n"}, {"real/inner/ifile", "i\n"}};
    // The rows try the folder, a file in it, a second ".." after a real folder, and "." with a
    // trailing slash. In each the files come back under "real", the path the name leads to, not
    // under the one that was typed.
    for (const auto& [path, saved] :
         {std::pair{std::string("@here/lnk/.."), real},
          {std::string("@here/lnk/../rfile"), Files{{"real/rfile", "r\n"}}},
          {std::string("@here/lnk/../inner/../rfile"), Files{{"real/rfile", "r\n"}}},
          {std::string("@here/./lnk/../"), real}}) {
        const auto b = backup({path});
        EXPECT_EQ(b.exit_status, 0) << path << "\n" << b.output;
        EXPECT_EQ(restored(), saved) << path;
    }
}

TEST_F(BackupWalk, RunLengthPatternsReachTheFilesTheyName) {
    // With LZW the rule for the others, the method column tells which files the patterns named.
    std::string runs;
    // Each round is a run of 40 equal bytes and 10 that differ, 10,000 bytes in all. The three
    // files share these contents, so a difference in method can come only from the patterns.
    for (int i = 0; i < 200; ++i)
        runs += std::string(40, 'a') + "bcdefghijk";
    write_file(root_ / "docs/PIC.BMP", runs);
    write_file(root_ / "docs/PIC.PCX", runs);
    write_file(root_ / "proj/PIC.DAT", runs);
    // Both patterns are in one argument, parted by a comma; PIC.DAT fits neither and has to keep
    // the method set by --compression.
    const auto b = backup({"--compression", "lzw", "--rle-for", "*.BMP,*.PCX", "@docs", "@proj"});
    ASSERT_EQ(b.exit_status, 0) << b.output;
    const auto listing = restore({"--list"}).output;
    for (const auto& [name, method] :
         {std::pair{"PIC.BMP", " rle "}, {"PIC.PCX", " rle "}, {"PIC.DAT", " lzw "}}) {
        // The name ends its line in the listing. The separator before it and the line end after it
        // keep the match to exactly this file.
        const size_t end = listing.find(std::string("\\") + name + "\n");
        ASSERT_NE(end, std::string::npos) << listing;
        // Goes back to the line end before the name. On the very first line rfind finds none and
        // returns npos, and adding 1 makes that 0, the start of the text.
        const size_t line = listing.rfind('\n', end) + 1;
        EXPECT_NE(listing.substr(line, end - line).find(method), std::string::npos) << name << "\n"
                                                                                    << listing;
    }
}

// A local time, as DOS dates are kept.
time_t local_time(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    // std::tm counts years from 1900 and months from 0, so 1980-01-01 is stored as 80, 0 and 1.
    // The -1 below leaves it to mktime to find out whether summer time applies on that day.
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    return std::mktime(&local);
}

// The first and the last time DOS can store.
time_t first_dos_time() {
    return local_time(1980, 1, 1);
}
time_t last_dos_time() {
    // The year is kept in 7 bits from 1980, which ends at 1980 + 127 = 2107, and seconds go in
    // steps of two, so 58 is the last.
    return local_time(2107, 12, 31, 23, 59, 58);
}

TEST_F(BackupWalk, FilesWrittenOutsideDosDatesAreSavedWithTheNearestDosDate) {
    // Which time the restored copy must carry: the file's own, or the first or last one that DOS
    // can store.
    enum Stored { AsWritten, First, Last };
    // Three rows are First and one is Last, and the notes checked below give those numbers as "3
    // files" and "1 file": a row added here changes them too.
    const struct {
        const char* name;
        time_t written;
        Stored stored;
    } files[] = {
        {"epoch.txt", 0, First},
        {"nineteen-seventies.txt", 300000000, First}, // 1979-07-05
        {"before-1970.txt", -86400 * 400, First},
        {"modern.txt", 1700000000, AsWritten},
        {"twenty-two-hundred.txt", 7271164800, Last}, // 2200-06-01
    };
    for (const auto& f : files) {
        write_file(root_ / "t" / f.name, f.name);
        set_written(root_ / "t" / f.name, f.written);
    }
    // Neither range may leave a file out: all five are expected back from both runs, those older
    // than 1980 under --since=19800101 too.
    for (const auto& since : std::vector<std::string>{"--since=19800101", "--until=29991231"}) {
        SCOPED_TRACE(since);
        fs::remove_all(root_ / "disks");
        fs::create_directories(root_ / "disks");
        const auto b = backup({since, "@t"});
        ASSERT_EQ(b.exit_status, 0) << b.output;
        for (const std::string note :
             {"3 files last written before 1980 are stored with the date 1980-01-01.",
              "1 file last written after 2107 is stored with the date 2107-12-31 23:59:58."}) {
            // The second search starts one character after the first hit, so a note that is
            // repeated anywhere later is found.
            const size_t said = b.output.find(note);
            ASSERT_NE(said, std::string::npos) << b.output;
            EXPECT_EQ(b.output.find(note, said + 1), std::string::npos) << "said more than once";
            // The note has to be in the set as well, on a line that begins with "C", since the
            // stored date alone does not show that it was changed.
            EXPECT_NE(restore({"--list"}).output.find("C " + note), std::string::npos);
        }

        const fs::path target = root_ / "restored";
        fs::remove_all(target);
        ASSERT_EQ(restore({"--to", target.string()}).exit_status, 0);
        for (const auto& f : files) {
            SCOPED_TRACE(f.name);
            const fs::path copy = target / root_.relative_path() / "t" / f.name;
            ASSERT_EQ(read_file(copy), f.name);
            struct stat info {};
            ASSERT_EQ(::stat(copy.c_str(), &info), 0);
            // The limits are worked out in local time, as the stored dates are, so the test does
            // not depend on the zone it runs in.
            const time_t expected = f.stored == First  ? first_dos_time()
                                    : f.stored == Last ? last_dos_time()
                                                       : f.written;
            // A second either way allows for the two-second steps of DOS times.
            EXPECT_LE(std::llabs(static_cast<long long>(info.st_mtime) - expected), 1);
        }
    }
    // A range that ends before 1980 takes the files of its days, stored with the first DOS
    // date as the others are.
    fs::remove_all(root_ / "disks");
    fs::create_directories(root_ / "disks");
    const auto b = backup({"--until", "19791231", "@t"});
    EXPECT_EQ(b.exit_status, 0) << b.output;
    EXPECT_EQ(restored(), (Files{{"t/before-1970.txt", "before-1970.txt"},
                                 {"t/epoch.txt", "epoch.txt"},
                                 {"t/nineteen-seventies.txt", "nineteen-seventies.txt"}}));
}

// Support depends on the file system and not on the system as a whole, so it is tried out in the
// very folder the test will use. The probe is removed again, or it would lie among the test's own
// files.
bool has_extended_attributes(const fs::path& folder) {
    const fs::path probe = folder / "probe";
    write_file(probe, "");
    const bool supported = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    fs::remove(probe);
    return supported;
}

TEST_F(BackupWalk, IncrementalSavesFilesChangedInPlaceAfterTheArchiveBitWasCleared) {
    if (!has_extended_attributes(root_)) GTEST_SKIP() << "no extended attributes here";
    const fs::path t = root_ / "t";
    for (const char* name :
         {"same.txt", "edited.txt", "grown.txt", "retouched.txt", "replaced.txt"})
        write_file(t / name, std::string("first ") + name);
    // Done after the writing, which would move the time again. All five start with the same time
    // down to the nanosecond, so whatever differs later was changed by the test.
    for (const char* name :
         {"same.txt", "edited.txt", "grown.txt", "retouched.txt", "replaced.txt"})
        set_written(t / name, 1600000000, 123456789);
    // The full backup: it saves the five files and clears their archive bits, which is what the
    // incremental run goes by.
    auto b = backup({"--reset-archive", "@t"});
    ASSERT_EQ(b.exit_status, 0) << b.output;
    EXPECT_EQ(restored().size(), 5u);

    // Edited in place: same size, new time. Grown: new size, the old time put back.
    // Retouched: only its time moved, by a nanosecond. Replaced: a new file under the name.
    write_file(t / "edited.txt", "FIRST edited.txt");
    {
        // The stream is a temporary, closed at the end of this statement. Were it still open when
        // the time is put back, its late write would move the time once more.
        std::ofstream(t / "grown.txt", std::ios::app) << " and more";
        set_written(t / "grown.txt", 1600000000, 123456789);
    }
    // One nanosecond later than before, 123456790 for 123456789: a comparison in whole seconds, or
    // one of size alone, would miss it.
    set_written(t / "retouched.txt", 1600000000, 123456790);
    // Writing over the old file would keep its inode and its attributes; removing it first makes
    // the next write create a new one.
    fs::remove(t / "replaced.txt");
    write_file(t / "replaced.txt", "second replaced.txt");

    // Without the full set the folder holds just what the incremental run writes, so restored()
    // shows that run alone.
    fs::remove_all(root_ / "disks");
    fs::create_directories(root_ / "disks");
    b = backup({"--incremental", "--reset-archive", "@t"});
    ASSERT_EQ(b.exit_status, 0) << b.output;
    const Files want{{"t/edited.txt", "FIRST edited.txt"},
                     {"t/grown.txt", "first grown.txt and more"},
                     {"t/retouched.txt", "first retouched.txt"},
                     {"t/replaced.txt", "second replaced.txt"}};
    // same.txt is absent: an unchanged file whose bit was cleared must not be saved again.
    EXPECT_EQ(restored(), want);

    // The second run cleared the bits again: nothing is left to save, and the set on the
    // disks is not replaced by an empty one.
    b = backup({"--incremental", "@t"});
    ASSERT_EQ(b.exit_status, 0) << b.output;
    EXPECT_NE(b.output.find("nothing to save; no disk was written"), std::string::npos) << b.output;
    EXPECT_EQ(restored(), want);
}

// The attribute that holds a cleared archive bit travels with a file through mv, cp -a and a
// rewrite whose time is put back: each is still a change for the next incremental backup,
// which must hold the new names, so that the full set and the incremental give the tree back.
TEST_F(BackupWalk, IncrementalSavesFilesMovedCopiedOrRewrittenWithTheirTimePutBack) {
    if (!has_extended_attributes(root_)) GTEST_SKIP() << "no extended attributes here";
    // Both folders are given to backup as paths of their own, so a file can be copied from one
    // saved folder into another.
    const fs::path src = root_ / "t" / "src", other = root_ / "t" / "other";
    for (const char* name : {"a", "b", "c", "g", "same"})
        write_file(src / name, std::string("first ") + name);
    write_file(src / "sub" / "s", "in sub");
    write_file(src / "dir" / "d", "in dir");
    write_file(other / "o", "other");
    write_file(root_ / "ref", "");
    // Takes the arguments by value, since it puts the folder before the program's name. Its
    // assertion ends this function only; the failure is still recorded for the test.
    const auto tool = [](std::vector<std::string> argv) {
        argv[0] = "/bin/" + argv[0];
        const auto r = run_program(argv);
        ASSERT_EQ(r.exit_status, 0) << argv[0] << ": " << r.output;
    };
    // Keeps the time of last write of "g" in a file outside the folders saved, so that it can be
    // put back once "g" has been rewritten.
    tool({"touch", "-r", (src / "g").string(), (root_ / "ref").string()});
    auto b = backup({"--reset-archive", "@t/src", "@t/other"});
    ASSERT_EQ(b.exit_status, 0) << b.output;
    // Sets the full set aside under another name, as the chain at the end needs both sets.
    fs::rename(root_ / "disks", root_ / "full");
    fs::create_directories(root_ / "disks");

    // A move and a time put back are told by the change time once the margin has gone by; a
    // copy is another inode at once.
    std::this_thread::sleep_for(dos::RecordedChangeMargin + std::chrono::milliseconds(200));
    tool({"mv", (src / "a").string(), (src / "sub" / "a-moved").string()});
    // A folder moved: its files keep all but their path.
    tool({"mv", (src / "dir").string(), (src / "dir-moved").string()});
    // With -a the copy gets the original's times and attributes, the record of the cleared bit
    // among them, so only its being another file gives it away.
    tool({"cp", "-a", (src / "b").string(), (src / "b-copy").string()});
    tool({"cp", "-a", (src / "c").string(), (other / "c2").string()});
    // As long as "first g", and the time is put back next: neither the size nor the time of last
    // write tells that the contents changed.
    write_file(src / "g", "FIRST g");
    tool({"touch", "-r", (root_ / "ref").string(), (src / "g").string()});
    b = backup({"--incremental", "--reset-archive", "@t/src", "@t/other"});
    ASSERT_EQ(b.exit_status, 0) << b.output;
    // The files left where they were and unchanged, such as b, c, same and sub/s, must not be in
    // the set; the moved and copied ones must be there under their new names.
    EXPECT_EQ(restored(), (Files{{"t/src/sub/a-moved", "first a"},
                                 {"t/src/dir-moved/d", "in dir"},
                                 {"t/src/b-copy", "first b"},
                                 {"t/other/c2", "first c"},
                                 {"t/src/g", "FIRST g"}}));
    const auto listing = restore({"--list"});
    for (const char* name : {"\\src\\sub\\a-moved\n", "\\src\\b-copy\n", "\\other\\c2\n"})
        EXPECT_NE(listing.output.find(name), std::string::npos) << listing.output;

    const fs::path target = root_ / "chain";
    // The order counts: the incremental set goes over the full one, and "overwrite" lets its
    // "FIRST g" replace the "first g" already restored.
    for (const char* set : {"full", "disks"}) {
        const auto r = run_program({program_path("restore"), "--yes", "-d", "A", "-t", "1.44M",
                                    "--disks", (root_ / set / "disk%03d.img").string(), "--to",
                                    target.string(), "--existing", "overwrite"});
        EXPECT_EQ(r.exit_status, 0) << set << ": " << r.output;
    }
    // Every file of the tree as it is now, and the moved ones under their old names too.
    Files want{{"t/src/a", "first a"}, {"t/src/dir/d", "in dir"}};
    // Names come relative to t, so the prefix is put back to match paths relative to the root. The
    // two old names are added by hand because a restore takes nothing away that an earlier set
    // gave.
    for (const auto& [name, contents] : files_below(root_ / "t"))
        want["t/" + name] = contents;
    EXPECT_EQ(files_below(target / root_.relative_path()), want);
}

// A file whose archive bit cannot be cleared is saved and named: the next incremental backup
// saves it again, and the run must not let the user think otherwise.
TEST_F(BackupWalk, ArchiveBitsThatCannotBeClearedAreNamed) {
    qvtest::SmallFileSystem file_system(root_ / "ro", "size=1m");
    if (!file_system.mounted()) GTEST_SKIP() << "no permission to mount a small file system here";
    write_file(root_ / "ro" / "a.txt", "alpha");
    write_file(root_ / "ro" / "b.txt", "beta");
    // Comes after the files are written, as nothing can be created there afterwards. From here on
    // they can be read, but no attribute of theirs can change.
    ASSERT_TRUE(file_system.make_read_only());
    // The run ends with 1 although both files are saved, which the restore at the end confirms:
    // the status tells of the bits alone.
    const auto b = backup({"--reset-archive", "@ro"});
    EXPECT_EQ(b.exit_status, 1) << b.output;
    for (const char* name : {"a.txt", "b.txt"})
        EXPECT_NE(b.output.find("backup: " + (root_ / "ro" / name).string() +
                                ": its archive bit cannot be cleared: Read-only file system"),
                  std::string::npos)
            << b.output;
    EXPECT_EQ(restored(), (Files{{"ro/a.txt", "alpha"}, {"ro/b.txt", "beta"}}));
}

TEST_F(BackupWalk, AListOfPathsKeepsANameThatEndsInCarriageReturn) {
    // "a\r" and "a" are two files; "b" is listed as a list written on DOS lists it.
    write_file(root_ / "t/a\r", "with CR");
    write_file(root_ / "t/a", "without");
    write_file(root_ / "t/b", "bee");
    const fs::path t = root_ / "t";
    // The first line ends in the same two bytes as a line written on DOS. A file of exactly that
    // name exists, so the carriage return belongs to it; there is no "b\r", so on the second line
    // it is part of the line end. Dropping it in both would save "a", with the contents "without".
    write_file(root_ / "list", (t / "a\r").string() + "\n" + (t / "b").string() + "\r\n");
    // '@' is resolved in the arguments only, so the list itself has to hold full paths.
    const auto b = backup({"--files-from", "@list"});
    ASSERT_EQ(b.exit_status, 0) << b.output;
    EXPECT_EQ(restored(), (Files{{"t/a\r", "with CR"}, {"t/b", "bee"}}));
}

TEST_F(BackupWalk, WildcardNamesAreListedAndTheirOwnArchiveBitsCount) {
    if (!has_extended_attributes(root_)) GTEST_SKIP() << "no extended attributes here";
    // "q1.txt" sorts before "q?.txt" and matches it as a pattern: the bits read and cleared
    // must be those of the file named exactly.
    const fs::path t = root_ / "t";
    write_file(t / "q1.txt", "one");
    write_file(t / "q?.txt", "question");
    write_file(t / "st*r", "star");
    auto b = backup({"--reset-archive", "@t"});
    ASSERT_EQ(b.exit_status, 0) << b.output;
    const auto listing = restore({"--list"});
    const auto json = restore({"--list", "--json"});
    for (const char* name : {"q1.txt", "q?.txt", "st*r"}) {
        EXPECT_NE(listing.output.find("\\" + std::string(name) + "\n"), std::string::npos)
            << listing.output;
        // JSON writes one backslash as two, so the C++ literal needs four. The quote and comma
        // after the name make sure that it ends there.
        EXPECT_NE(json.output.find("\\\\" + std::string(name) + "\","), std::string::npos)
            << json.output;
    }

    // The one change since the bits were cleared. If the bit of q1.txt were read in place of this
    // file's, the edit would be missed.
    write_file(t / "q?.txt", "question, edited");
    fs::remove_all(root_ / "disks");
    fs::create_directories(root_ / "disks");
    b = backup({"--incremental", "--reset-archive", "@t"});
    ASSERT_EQ(b.exit_status, 0) << b.output;
    // Neither q1.txt nor st*r may come along: their own bits are still cleared.
    EXPECT_EQ(restored(), (Files{{"t/q?.txt", "question, edited"}}));

    fs::remove_all(root_ / "disks");
    fs::create_directories(root_ / "disks");
    b = backup({"--incremental", "@t"});
    ASSERT_EQ(b.exit_status, 0) << b.output;
    EXPECT_NE(b.output.find("nothing to save; no disk was written"), std::string::npos) << b.output;
    // The folder was emptied just before, so finding it empty shows that a run with nothing to
    // save creates no image at all.
    EXPECT_TRUE(fs::is_empty(root_ / "disks"));
}

} // namespace
