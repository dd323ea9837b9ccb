// The backup and restore programs driven as a user drives them, on floppy image files.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "frontend/restore_run.h"
#include "frontend/restore_target.h"
#include "tests/frontend/program_fixture.h"

namespace {

namespace fs = std::filesystem;
using qvtest::program_path;
using qvtest::Programs;
using qvtest::run_interactive;
using qvtest::run_program;

TEST_F(Programs, MultiDiskBackupRestoresByteIdenticalWithDates) {
    make_tree();
    fs::last_write_time(source() / "notes.txt",
                        fs::last_write_time(source() / "notes.txt") - std::chrono::hours(24 * 400));
    const auto b = backup({source().string()});
    ASSERT_EQ(b.exit_status, 0) << b.output;
    EXPECT_NE(b.output.find("Backup is complete."), std::string::npos) << b.output;
    ASSERT_TRUE(fs::exists(disk(2))) << b.output;
    const auto r = restore({"--to", target().string()});
    ASSERT_EQ(r.exit_status, 0) << r.output;
    EXPECT_NE(r.output.find("Restore is complete."), std::string::npos);
    expect_same_tree();

    const auto listing = restore({"--list"});
    ASSERT_EQ(listing.exit_status, 0) << listing.output;
    EXPECT_NE(listing.output.find("C Quorvex v1.05"), std::string::npos) << listing.output;
    EXPECT_NE(listing.output.find("noise.bin"), std::string::npos);
}

TEST_F(Programs, PasswordIsCheckedAndNeverShown) {
    write_file(source() / "secret.txt", "the quick brown fox\n");
    write_file(root_ / "pw", "hunter2-pass\n");
    write_file(root_ / "wrong", "hunter3-pass\n");
    const auto b =
        backup({"--encrypt", "--password-file", (root_ / "pw").string(), source().string()});
    ASSERT_EQ(b.exit_status, 0) << b.output;
    EXPECT_EQ(b.output.find("hunter2"), std::string::npos);
    const auto bad =
        restore({"--password-file", (root_ / "wrong").string(), "--to", target().string()});
    EXPECT_EQ(bad.exit_status, 3) << bad.output;
    EXPECT_NE(bad.output.find("The wrong password was specified for the backup set"),
              std::string::npos)
        << bad.output;
    EXPECT_EQ(bad.output.find("hunter"), std::string::npos);
    EXPECT_FALSE(fs::exists(restored_of(source() / "secret.txt")));
    const auto good =
        restore({"--password-file", (root_ / "pw").string(), "--to", target().string()});
    ASSERT_EQ(good.exit_status, 0) << good.output;
    EXPECT_EQ(read_file(restored_of(source() / "secret.txt")), "the quick brown fox\n");
    // The image holds no plain text of the file.
    EXPECT_EQ(read_file(disk(1)).find("quick brown fox"), std::string::npos);
}

// Without a terminal nobody can give the right disk: one out of order is named and passed over.
TEST_F(Programs, DiskOutOfOrderIsRefused) {
    make_tree();
    ASSERT_EQ(backup({source().string()}).exit_status, 0);
    ASSERT_TRUE(fs::exists(disk(2)));
    fs::rename(disk(1), root_ / "first.img");
    fs::rename(disk(2), disk(1));
    const auto r = restore({"--to", target().string()});
    EXPECT_EQ(r.exit_status, 1) << r.output;
    EXPECT_NE(r.output.find("disk001.img holds disk 2 of this set"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("disk 1 skipped"), std::string::npos) << r.output;
}

TEST_F(Programs, RestoringTwiceAsksBeforeOverwriting) {
    write_file(source() / "a.txt", "first version\n");
    ASSERT_EQ(backup({source().string()}).exit_status, 0);
    ASSERT_EQ(restore({"--to", target().string()}).exit_status, 0);
    const fs::path copy = restored_of(source() / "a.txt");
    write_file(copy, "changed locally\n");

    const auto kept = restore({"--to", target().string()}); // --yes: the safe answer is no
    EXPECT_EQ(kept.exit_status, 1) << kept.output;
    EXPECT_NE(kept.output.find("Do you want to overwrite this file? "), std::string::npos);
    EXPECT_EQ(read_file(copy), "changed locally\n");

    const auto asked = run_interactive({program_path("restore"), "-d", "A", "-t", "720K", "--disks",
                                        disks(), "--to", target().string()},
                                       {{"Do you want to overwrite this file? ", "y"}});
    EXPECT_EQ(asked.exit_status, 0) << asked.output;
    EXPECT_EQ(read_file(copy), "first version\n");
}

TEST_F(Programs, TargetLinksAreNotFollowed) {
    write_file(source() / "sub" / "x.txt", "x\n");
    ASSERT_EQ(backup({source().string()}).exit_status, 0);
    const fs::path outside = root_ / "outside";
    fs::create_directories(outside);
    const fs::path sub_copy = restored_of(source() / "sub");
    fs::create_directories(sub_copy.parent_path());
    fs::create_directory_symlink(outside, sub_copy);
    const auto r = restore({"--to", target().string()});
    EXPECT_EQ(r.exit_status, 1) << r.output;
    EXPECT_NE(r.output.find(": refused: a symbolic link"), std::string::npos) << r.output;
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(Programs, ALinkInPlaceOfAFileIsRefusedAndALinkAboveTheTargetIsFollowed) {
    write_file(source() / "sub" / "x.txt", "x\n");
    write_file(source() / "sub" / "y.txt", "y\n");
    ASSERT_EQ(backup({source().string()}).exit_status, 0);
    write_file(root_ / "elsewhere.txt", "keep\n");
    // The target folder named directly, and through a link (the user's own choice).
    fs::create_directories(root_ / "real");
    fs::create_directory_symlink(root_ / "real", root_ / "via");
    const struct {
        fs::path named, holding;
    } cases[] = {{target(), target()}, {root_ / "via", root_ / "real"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.named.string());
        const fs::path relative =
            restored_of(source() / "sub" / "x.txt").lexically_relative(target());
        const fs::path x_copy = c.holding / relative;
        fs::create_directories(x_copy.parent_path());
        // A link where a restored file goes is never written through.
        fs::create_symlink(root_ / "elsewhere.txt", x_copy);
        const auto r = restore({"--to", c.named.string()});
        EXPECT_EQ(r.exit_status, 1) << r.output;
        EXPECT_NE(r.output.find(": refused: a symbolic link"), std::string::npos) << r.output;
        EXPECT_EQ(read_file(root_ / "elsewhere.txt"), "keep\n");
        EXPECT_TRUE(fs::is_symlink(x_copy));
        EXPECT_EQ(read_file(x_copy.parent_path() / "y.txt"), "y\n");
    }
}

TEST(RestoreTargets, NamesNeverLeaveTheTarget) {
    using frontend::target_components;
    using Parts = std::vector<std::string>;
    const struct {
        const char* stored;
        std::optional<Parts> want;
    } cases[] = {
        {"C:\\HOME\\U\\A.TXT", Parts{"HOME", "U", "A.TXT"}},
        {"C:\\..\\..\\etc\\passwd", std::nullopt},
        {"..\\X", std::nullopt},
        {"C:\\A\\.\\B", Parts{"A", "B"}},
        {"\\\\server\\share\\f", Parts{"server", "share", "f"}},
        {"C:", std::nullopt},
        {"A:/B/../../C", std::nullopt},
        {"D:\\dir\\file", Parts{"dir", "file"}},
        // Kept as they are: the target drive takes names verbatim, so ".. " is a name.
        {"C:\\.. \\x.txt", Parts{".. ", "x.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(target_components(c.stored), c.want);
    }
}

// Makes `image` a 720K FAT floppy holding a file of other data, so that backup asks before it
// writes over it; `scratch` is where that file is made first.
void give_other_data(const fs::path& image, const fs::path& scratch) {
    ASSERT_EQ(std::system(("mkfs.fat -C " + image.string() + " 720 >/dev/null 2>&1").c_str()), 0);
    qvtest::write_file(scratch, "other data\n");
    ASSERT_EQ(std::system(
                  ("mcopy -i " + image.string() + " " + scratch.string() + " ::OTHER.TXT").c_str()),
              0);
}

fs::path g_vanishing;
void delete_vanishing() {
    fs::remove(g_vanishing);
}

TEST_F(Programs, SourceFileThatVanishesIsSkippedAndLogged) {
    write_file(source() / "a-first.bin", random_bytes(800000, 3));
    write_file(source() / "z-last.txt", "short-lived\n");
    g_vanishing = source() / "z-last.txt";
    // Disk 2 already holds other data, so the run stops to ask; the file goes meanwhile.
    give_other_data(disk(2), root_ / "other.txt");
    const auto b = run_interactive(
        {program_path("backup"), "-d", "A", "-t", "720K", "--disks", disks(), source().string()},
        {{"Do you want to overwrite this disk? ", "y", delete_vanishing},
         {"Do you want to skip to the next file? ", "y"}});
    EXPECT_EQ(b.exit_status, 1) << b.output;
    EXPECT_NE(b.output.find("z-last.txt"), std::string::npos) << b.output;

    // The log names the file among those not saved.
    const auto listing = restore({"--list"});
    ASSERT_EQ(listing.exit_status, 0) << listing.output;
    const size_t failed_line = listing.output.find("\nE ");
    ASSERT_NE(failed_line, std::string::npos) << listing.output;
    EXPECT_NE(listing.output.find("z-last.txt", failed_line), std::string::npos) << listing.output;
    const auto r = restore({"--to", target().string()});
    EXPECT_EQ(read_file(restored_of(source() / "a-first.bin")),
              read_file(source() / "a-first.bin"));
}

fs::path g_shrinking;
void shrink_one_and_delete_other() {
    fs::resize_file(g_shrinking, 1000);
    fs::remove(g_vanishing);
}

// A file cut short while it was read is in the set as far as it was read: counted once, as
// saved in part, so that the summary adds up to the files there were.
TEST_F(Programs, AFileThatChangedWhileReadIsCountedOnce) {
    write_file(source() / "a-first.bin", random_bytes(900000, 4));
    write_file(source() / "z-last.txt", "short-lived\n");
    g_shrinking = source() / "a-first.bin";
    g_vanishing = source() / "z-last.txt";
    // The run stops at disk 2, which holds other data, in the middle of the first file.
    give_other_data(disk(2), root_ / "other.txt");
    const auto b =
        run_interactive({program_path("backup"), "-d", "A", "-t", "720K", "--disks", disks(),
                         "--reset-archive", source().string()},
                        {{"Do you want to overwrite this disk? ", "y", shrink_one_and_delete_other},
                         {"Do you want to skip to the next file? ", "y"}});
    EXPECT_EQ(b.exit_status, 1) << b.output;
    // Saved only in part, it keeps its archive bit, so that the next incremental backup takes it.
    char attributes[128] = {};
    const ssize_t got =
        ::getxattr(g_shrinking.c_str(), "user.DOSATTRIB", attributes, sizeof attributes - 1);
    EXPECT_TRUE(got < 0 || (std::strtoul(attributes, nullptr, 16) & 0x20) != 0) << attributes;
    EXPECT_NE(b.output.find("a-first.bin: changed while it was read"), std::string::npos)
        << b.output;
    EXPECT_NE(b.output.find("1 file saved on 2 disks, 1 of them in part, 1 not saved."),
              std::string::npos)
        << b.output;
    // The log agrees: one file saved, one failed, and the change noted.
    const auto listing = restore({"--list"});
    EXPECT_NE(listing.output.find("C 1 files saved, 1 failed"), std::string::npos)
        << listing.output;
    EXPECT_NE(listing.output.find("a-first.bin: changed while it was read"), std::string::npos)
        << listing.output;
}

std::function<void()> g_change_next;
void change_next_file() {
    g_change_next();
}

// The files after the one being saved are opened and read ahead of it. One that changes
// meanwhile (here while the run asks about disk 2, in the middle of the first file) is saved as
// it is when its turn comes, or named as any entry is that cannot be saved.
TEST_F(Programs, AFileThatChangesBeforeItsTurnIsSavedAsItIsThen) {
    const std::string small_after = random_bytes(5000, 12), large_after = random_bytes(100000, 13);
    struct Case {
        const char* what;
        size_t size; // of b.bin before the change
        std::function<void(const fs::path& b)> change;
        std::string saved; // b.bin as restored; empty: not saved, but named so
        std::string named;
    };
    const std::vector<Case> cases = {
        {"rewritten in place, its size and time kept", 5000,
         [&](const fs::path& b) {
             const auto written = fs::last_write_time(b);
             write_file(b, small_after);
             fs::last_write_time(b, written);
         },
         small_after, ""},
        {"larger than what is read ahead, rewritten", 100000,
         [&](const fs::path& b) { write_file(b, large_after); }, large_after, ""},
        {"replaced by another file", 5000,
         [&](const fs::path& b) {
             write_file(b.string() + ".new", small_after);
             fs::rename(b.string() + ".new", b);
         },
         small_after, ""},
        {"replaced by a link", 5000,
         [&](const fs::path& b) {
             fs::remove(b);
             fs::create_symlink("a-first.bin", b);
         },
         "", "b.bin: symbolic link"},
        {"replaced by a fifo", 5000,
         [&](const fs::path& b) {
             fs::remove(b);
             ASSERT_EQ(::mkfifo(b.c_str(), 0644), 0);
         },
         "", "b.bin: not a regular file"},
        {"removed", 5000, [&](const fs::path& b) { fs::remove(b); }, "",
         "b.bin: cannot be read: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(source());
        fs::remove_all(target());
        fs::remove_all(root_ / "disks");
        fs::create_directories(root_ / "disks");
        write_file(source() / "a-first.bin", random_bytes(900000, 4));
        const fs::path b = source() / "b.bin";
        write_file(b, random_bytes(c.size, 5));
        g_change_next = [&] { c.change(b); };
        give_other_data(disk(2), root_ / "other.txt");
        const auto run =
            run_interactive({program_path("backup"), "-d", "A", "-t", "720K", "--disks", disks(),
                             source().string()},
                            {{"Do you want to overwrite this disk? ", "y", change_next_file}});
        EXPECT_EQ(run.exit_status, c.saved.empty() ? 1 : 0) << run.output;
        EXPECT_EQ(run.output.find("changed while it was read"), std::string::npos) << run.output;
        const auto r = restore({"--to", target().string()});
        // Compared whole rather than printed: they are random bytes.
        EXPECT_TRUE(read_file(restored_of(source() / "a-first.bin")) ==
                    read_file(source() / "a-first.bin"));
        if (c.saved.empty()) {
            EXPECT_NE(run.output.find(c.named), std::string::npos) << run.output;
            EXPECT_FALSE(fs::exists(restored_of(b)));
        } else {
            EXPECT_TRUE(read_file(restored_of(b)) == c.saved);
        }
    }
}

// The archive bits are cleared once the last disk is written. A file saved on disk 1 and edited
// while disk 2 is written is in the set as it was read: clearing its bit must not make the
// edit pass for saved, or every later incremental backup would leave it out.
TEST_F(Programs, AFileEditedAfterItWasSavedIsSavedByTheNextIncrementalBackup) {
    write_file(source() / "a-first.txt", "version one\n");
    write_file(source() / "b-big.bin", random_bytes(900000, 21));
    const fs::path edited = source() / "a-first.txt";
    g_change_next = [&] { write_file(edited, "version two, edited later\n"); };
    give_other_data(disk(2), root_ / "other.txt");
    const auto full =
        run_interactive({program_path("backup"), "-d", "A", "-t", "720K", "--disks", disks(),
                         "--reset-archive", source().string()},
                        {{"Do you want to overwrite this disk? ", "y", change_next_file}});
    EXPECT_EQ(full.exit_status, 0) << full.output;
    EXPECT_NE(full.output.find("a-first.txt: changed after it was saved"), std::string::npos)
        << full.output;
    EXPECT_EQ(full.output.find("b-big.bin: changed"), std::string::npos) << full.output;
    const auto full_restore = restore({"--to", target().string()});
    EXPECT_EQ(read_file(restored_of(edited)), "version one\n");

    fs::create_directories(root_ / "inc");
    const std::string increments = (root_ / "inc" / "inc%03d.img").string();
    const auto incremental =
        run_program({program_path("backup"), "--yes", "-d", "A", "-t", "720K", "--disks",
                     increments, "--incremental", source().string()});
    EXPECT_EQ(incremental.exit_status, 0) << incremental.output;
    EXPECT_NE(incremental.output.find("1 file saved"), std::string::npos) << incremental.output;
    fs::remove_all(target());
    EXPECT_EQ(run_program({program_path("restore"), "--yes", "-d", "A", "-t", "720K", "--disks",
                           increments, "--to", target().string()})
                  .exit_status,
              0);
    EXPECT_EQ(read_file(restored_of(edited)), "version two, edited later\n");
    EXPECT_FALSE(fs::exists(restored_of(source() / "b-big.bin")));
}

// A file written to in place while it is read (here while the run asks for disk 2, in the
// middle of the file) may be saved as a mix of old and new: it is named, and the run is not
// complete.
TEST_F(Programs, AFileWrittenToWhileItIsReadIsNamed) {
    write_file(source() / "a-first.txt", "first\n");
    const fs::path big = source() / "b-big.bin";
    write_file(big, random_bytes(900000, 31));
    g_change_next = [&] {
        std::fstream in_place(big, std::ios::in | std::ios::out | std::ios::binary);
        const std::string other = random_bytes(900000, 32);
        in_place.write(other.data(), static_cast<std::streamsize>(other.size()));
    };
    give_other_data(disk(2), root_ / "other.txt");
    const auto run = run_interactive(
        {program_path("backup"), "-d", "A", "-t", "720K", "--disks", disks(), source().string()},
        {{"Do you want to overwrite this disk? ", "y", change_next_file}});
    EXPECT_EQ(run.exit_status, 1) << run.output;
    EXPECT_NE(run.output.find("b-big.bin: changed while it was read: written to meanwhile"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("a-first.txt: changed"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Backup ended, but not every file was saved."), std::string::npos)
        << run.output;
}

// A stored file that ends a disk has its trailer carried to the next disk, in front of the
// log: the log's check must still hold however closely the file fills the disk, and the
// listing counts the disk the log begins as one of the set's.
TEST_F(Programs, TheLogChecksWhenAStoredFileFillsTheDiskBeforeIt) {
    const std::string bytes = random_bytes(725700, 41); // random: stored, not compressed
    for (size_t size = 725400; size <= 725700; size += 50) {
        SCOPED_TRACE(size);
        fs::remove_all(source());
        fs::remove_all(root_ / "disks");
        fs::create_directories(root_ / "disks");
        write_file(source() / "f.bin", bytes.substr(0, size));
        const auto saved = backup({source().string()});
        ASSERT_EQ(saved.exit_status, 0);
        const size_t on = saved.output.find("1 file saved on ");
        ASSERT_NE(on, std::string::npos) << saved.output;
        const int disks = std::atoi(saved.output.c_str() + on + 16);
        const std::string counted = std::to_string(disks) + (disks == 1 ? " disk\n" : " disks\n");
        const auto listed = restore({"--list"});
        EXPECT_NE(listed.output.find(", " + counted), std::string::npos)
            << counted << listed.output;
        EXPECT_NE(restore({"--list", "--json"}).output.find("\"disks\":" + std::to_string(disks)),
                  std::string::npos);
        const auto checked = restore({"--test"});
        EXPECT_EQ(checked.exit_status, 0) << checked.output;
        EXPECT_NE(checked.output.find("1 file good."), std::string::npos) << checked.output;
        EXPECT_EQ(checked.output.find("log cannot be read"), std::string::npos) << checked.output;
    }
}

// Files opened ahead hold fds: under a low limit of open files they must leave the walk and
// the program's own opens enough, or files would be named as unreadable and not saved.
TEST_F(Programs, ALowLimitOfOpenFilesStillSavesEveryFile) {
    for (int folder = 0; folder < 3; ++folder)
        for (int file = 0; file < 100; ++file)
            write_file(source() / ("f" + std::to_string(folder)) / ("n" + std::to_string(file)),
                       random_bytes(200 + file, static_cast<unsigned>(folder * 100 + file)));
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit low = before;
    low.rlim_cur = 24; // the programs inherit it
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const auto run = backup({source().string()});
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    EXPECT_EQ(run.exit_status, 0) << run.output;
    EXPECT_EQ(restore({"--to", target().string()}).exit_status, 0);
    expect_same_tree();
}

TEST_F(Programs, UsageErrorsExitTwo) {
    EXPECT_EQ(run_program({program_path("backup"), "--yes"}).exit_status, 2);
    EXPECT_EQ(run_program({program_path("restore"), "--no-such-flag"}).exit_status, 2);
    EXPECT_EQ(run_program({program_path("backup"), "--help"}).exit_status, 0);
    EXPECT_EQ(
        run_program({program_path("backup"), "--yes", "--disks", "disk%s.img", source().string()})
            .exit_status,
        2);
    EXPECT_EQ(run_program({program_path("restore"), "--yes", "-t", "1.4M"}).exit_status, 2);
}

} // namespace
