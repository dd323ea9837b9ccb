// What a restore does at the Linux edge of its target folder: every stored name comes back as
// itself, a damaged file never takes a good file's place, nothing is written outside the
// target, and a target that cannot take the files says so once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/frontend/program_fixture.h"
#include "tests/support/small_file_system.h"

namespace {

namespace fs = std::filesystem;
using qvtest::count_of;
using qvtest::program_path;
using qvtest::Programs;
using qvtest::SmallFileSystem;

class RestoreIntoTarget : public Programs {
  protected:
    // Every file below a folder, by path relative to it, with its bytes.
    static std::map<std::string, std::string> files_below(const fs::path& folder) {
        std::map<std::string, std::string> found;
        if (!fs::exists(folder)) return found;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (entry.is_regular_file() && !entry.is_symlink())
                found[entry.path().lexically_relative(folder).string()] = read_file(entry.path());
        }
        return found;
    }
    fs::path restored_source() const { return restored_of(source()); }
    // Overwrites `count` bytes of a disk image at `offset` with zeros.
    void zero_image(int disk_number, std::streamoff offset, size_t count) {
        std::fstream image(disk(disk_number), std::ios::in | std::ios::out | std::ios::binary);
        image.seekp(offset);
        const std::string zeros(count, '\0');
        image.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
};

TEST_F(RestoreIntoTarget, EveryStoredNameComesBackAsItself) {
    // Names a case-insensitive or device-minded file system would merge, alias or refuse.
    const std::vector<std::string> names = {
        "a.txt", "A.TXT",   "A.txt",   "Dir/x.txt",  "dir/x.txt", "LONGFI~1.TXT",      "aux.c",
        "con",   "nul.txt", "PRN.LOG", "trailing. ", "dots..",    "semi;colon:and|bar"};
    for (size_t i = 0; i < names.size(); ++i)
        write_file(source() / names[i], "file " + std::to_string(i) + "\n");
    const auto b = backup({source().string()});
    ASSERT_EQ(b.exit_status, 0) << b.output;

    // Into an empty target: every name, each with its own bytes.
    const auto r = restore({"--to", target().string()});
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_EQ(files_below(restored_source()), files_below(source()));

    // Into a target that holds files already: with --yes none is replaced, each name the set
    // holds lands on its own file or is kept, and an alias-shaped name leaves the long one alone.
    fs::remove_all(target());
    write_file(restored_source() / "a.txt", "mine\n");
    write_file(restored_source() / "longfilename_precious.txt", "precious\n");
    const auto again = restore({"--to", target().string()});
    EXPECT_EQ(again.exit_status, 1) << again.output;
    auto expected = files_below(source());
    expected["a.txt"] = "mine\n";
    expected["longfilename_precious.txt"] = "precious\n";
    EXPECT_EQ(files_below(restored_source()), expected);
}

TEST_F(RestoreIntoTarget, ADamagedFileIsKeptBesideAndNeverReplacesAGoodOne) {
    const std::string big = random_bytes(300000, 11);
    write_file(source() / "big.bin", big);
    ASSERT_EQ(backup({source().string()}).exit_status, 0);
    // A zeroed stretch in the middle of the file's data on the one disk.
    zero_image(1, 200000, 4096);
    const fs::path copy = restored_source() / "big.bin";
    const struct {
        const char* what;
        bool good_copy_there;
    } cases[] = {{"into an empty target", false}, {"over a good copy, --existing overwrite", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(target());
        if (c.good_copy_there) write_file(copy, big);
        std::vector<std::string> args{"--to", target().string()};
        if (c.good_copy_there) args.insert(args.end(), {"--existing", "overwrite"});
        const auto r = restore(args);
        EXPECT_EQ(r.exit_status, 1) << r.output;
        EXPECT_NE(r.output.find("not restored: " + copy.string()), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(copy.string() + ".damaged"), std::string::npos) << r.output;
        // The salvaged bytes are all there but the damaged stretch.
        EXPECT_EQ(fs::file_size(copy.string() + ".damaged"), big.size());
        if (c.good_copy_there)
            EXPECT_EQ(read_file(copy), big);
        else
            EXPECT_FALSE(fs::exists(copy));
        // No temporary file is left in the folder.
        EXPECT_EQ(files_below(restored_source()).size(), c.good_copy_there ? 2u : 1u);
    }
}

TEST_F(RestoreIntoTarget, AFileLostWithAMissingDiskIsKeptAsDamaged) {
    const std::string big = random_bytes(1600000, 12);
    write_file(source() / "big.bin", big);
    write_file(source() / "z.txt", "after\n");
    ASSERT_EQ(backup({source().string()}).exit_status, 0);
    ASSERT_TRUE(fs::exists(disk(3)));
    fs::remove(disk(2));
    const auto r = restore({"--to", target().string()});
    EXPECT_EQ(r.exit_status, 1) << r.output;
    const fs::path copy = restored_source() / "big.bin";
    EXPECT_FALSE(fs::exists(copy));
    ASSERT_TRUE(fs::exists(copy.string() + ".damaged")) << r.output;
    const std::string kept = read_file(copy.string() + ".damaged");
    ASSERT_GT(kept.size(), 0u);
    EXPECT_EQ(kept, big.substr(0, kept.size()));
    EXPECT_EQ(read_file(restored_source() / "z.txt"), "after\n");
}

TEST_F(RestoreIntoTarget, ALaterRecordOfOneNameNeverReplacesTheFileRestoredFirst) {
    // Two records with one stored name, as sets made before names holding '\\' were refused
    // may hold: the second record of a/c.txt is renamed a/b.txt on the disk. Only the file
    // data carry a CRC, and the log, written later, still names a/c.txt.
    write_file(source() / "a" / "b.txt", "first\n");
    write_file(source() / "a" / "c.txt", "second\n");
    ASSERT_EQ(backup({source().string()}).exit_status, 0);
    {
        std::fstream image(disk(1), std::ios::in | std::ios::out | std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(image)), {});
        const size_t record = bytes.find("\\a\\c.txt");
        ASSERT_NE(record, std::string::npos);
        image.seekp(static_cast<std::streamoff>(record));
        image.write("\\a\\b.txt", 8);
    }
    const fs::path first = restored_source() / "a" / "b.txt";
    const struct {
        const char* what;
        std::map<std::string, std::string> there_before; // relative to the restored folder a
        std::map<std::string, std::string> after;
        std::string kept_as;
    } cases[] = {
        {"into an empty target", {}, {{"b.txt", "first\n"}, {"b.txt.2", "second\n"}}, "b.txt.2"},
        {"beside names that are taken",
         {{"b.txt", "mine\n"}, {"b.txt.2", "older\n"}},
         {{"b.txt", "first\n"}, {"b.txt.2", "older\n"}, {"b.txt.3", "second\n"}},
         "b.txt.3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(target());
        for (const auto& [name, bytes] : c.there_before)
            write_file(first.parent_path() / name, bytes);
        const auto r = restore({"--to", target().string(), "--existing", "overwrite"});
        EXPECT_EQ(r.exit_status, 1) << r.output;
        EXPECT_EQ(files_below(first.parent_path()), c.after);
        EXPECT_NE(r.output.find("restore: not restored: " + first.string() +
                                ": the set holds two files of this name; the first is restored, "
                                "this one is kept as " +
                                (first.parent_path() / c.kept_as).string()),
                  std::string::npos)
            << r.output;
        EXPECT_EQ(r.output.find("Restore is complete."), std::string::npos) << r.output;
    }
}

TEST_F(RestoreIntoTarget, AFolderThatWasThereIsLookedAtAgainAfterASubfolderTheRunMade) {
    // The walk saves a/b.txt, a/new/c.txt, then a/z.txt: the restore goes into a folder that
    // was there, a subfolder it makes, and back. What was there is kept or replaced as asked,
    // in the folder the run did not make as in the one it did.
    write_file(source() / "a" / "b.txt", "b\n");
    write_file(source() / "a" / "new" / "c.txt", "c\n");
    write_file(source() / "a" / "z.txt", "z\n");
    ASSERT_EQ(backup({source().string()}).exit_status, 0);
    const fs::path a = restored_source() / "a";
    for (const char* existing : {"keep", "overwrite"}) {
        SCOPED_TRACE(existing);
        fs::remove_all(target());
        write_file(a / "b.txt", "mine b\n");
        write_file(a / "z.txt", "mine z\n");
        const auto r = restore({"--to", target().string(), "--existing", existing});
        EXPECT_EQ(r.exit_status, 0) << r.output;
        const bool keep = std::string(existing) == "keep";
        EXPECT_EQ(files_below(a),
                  (std::map<std::string, std::string>{{"b.txt", keep ? "mine b\n" : "b\n"},
                                                      {"new/c.txt", "c\n"},
                                                      {"z.txt", keep ? "mine z\n" : "z\n"}}));
    }
}

TEST_F(RestoreIntoTarget, NothingIsWrittenOutsideTheTarget) {
    // A folder named ".. " (dot, dot, blank), six deep, which trimming would turn into "..".
    fs::path deep = source();
    for (int i = 0; i < 6; ++i)
        deep /= ".. ";
    write_file(deep / "climb.txt", "climb\n");
    write_file(source() / "evil" / "in.txt", "evil\n");
    write_file(source() / "longdirectoryname" / "in.txt", "long\n");
    write_file(source() / "shared.txt", "from the set\n");
    ASSERT_EQ(backup({source().string()}).exit_status, 0);

    const fs::path outside = root_ / "outside";
    write_file(outside / "secret.txt", "secret\n");
    // Links in the target under the other case of a stored name and under its 8.3 alias, and
    // a file hard-linked to one outside.
    fs::create_directories(restored_source());
    fs::create_directory_symlink(outside, restored_source() / "EVIL");
    fs::create_directory_symlink(outside, restored_source() / "LONGDI~1");
    write_file(outside / "shared.txt", "outside\n");
    fs::create_hard_link(outside / "shared.txt", restored_source() / "shared.txt");

    const auto r = restore({"--to", target().string(), "--existing", "overwrite"});
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_EQ(read_file(restored_of(deep / "climb.txt")), "climb\n");
    EXPECT_EQ(read_file(restored_source() / "evil" / "in.txt"), "evil\n");
    EXPECT_EQ(read_file(restored_source() / "longdirectoryname" / "in.txt"), "long\n");
    EXPECT_EQ(read_file(restored_source() / "shared.txt"), "from the set\n");
    // Outside: exactly what was there.
    EXPECT_EQ(files_below(outside), (std::map<std::string, std::string>{
                                        {"secret.txt", "secret\n"}, {"shared.txt", "outside\n"}}));
    // Nothing landed above the target either.
    for (const auto& entry : fs::directory_iterator(root_))
        EXPECT_TRUE(entry.path() == source() || entry.path() == target() ||
                    entry.path() == outside || entry.path() == root_ / "disks")
            << entry.path();
}

TEST_F(RestoreIntoTarget, ATargetThatCannotTakeTheFilesSaysSoOnce) {
    for (int i = 0; i < 4; ++i)
        write_file(source() / ("f" + std::to_string(i) + ".bin"), random_bytes(60000, 20 + i));
    ASSERT_EQ(backup({source().string()}).exit_status, 0);

    // A target that is a file.
    write_file(root_ / "a-file", "x");
    auto r = restore({"--to", (root_ / "a-file").string()});
    EXPECT_EQ(r.exit_status, 1) << r.output;
    EXPECT_NE(r.output.find("'" + (root_ / "a-file").string() + "': Not a directory"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(read_file(root_ / "a-file"), "x");

    const fs::path small = root_ / "small";
    SmallFileSystem file_system(small, "size=100k");
    if (!file_system.mounted()) GTEST_SKIP() << "no permission to mount a small file system here";

    // A full one: the file that did not fit is named with the host's reason, the run stops and
    // names the rest, and nothing partial is left.
    r = restore({"--to", small.string()});
    EXPECT_EQ(r.exit_status, 1) << r.output;
    EXPECT_NE(r.output.find("No space left on device"), std::string::npos) << r.output;
    size_t named = 0;
    for (int i = 0; i < 4; ++i) {
        const fs::path original = source() / ("f" + std::to_string(i) + ".bin");
        const fs::path copy = small / original.relative_path();
        if (fs::exists(copy)) {
            EXPECT_EQ(read_file(copy), read_file(original));
        } else {
            EXPECT_NE(r.output.find("not restored: " + copy.string()), std::string::npos)
                << r.output;
            ++named;
        }
    }
    EXPECT_GE(named, 2u);
    // The file the target refused had good data: no piece of it is kept to hold more space.
    for (const auto& entry : fs::recursive_directory_iterator(small)) {
        if (!entry.is_regular_file()) continue;
        EXPECT_TRUE(fs::exists("/" / entry.path().lexically_relative(small)))
            << "left in the full target: " << entry.path();
    }

    // A read-only one: one message naming it, nothing tried file by file.
    fs::remove_all(small / source().relative_path().begin()->string());
    ASSERT_TRUE(file_system.make_read_only());
    r = restore({"--to", small.string()});
    EXPECT_EQ(r.exit_status, 1) << r.output;
    EXPECT_NE(r.output.find("'" + small.string() + "': Read-only file system"), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("not restored"), std::string::npos) << r.output;
}

// Root may write anywhere: the programs are run as a user who may not, the folder they are
// kept from left to root.
// A FAT file system, which takes names in any case, mounted in user space for the test's
// life; not mounted where the tools or FUSE are missing.
class FatMount {
  public:
    explicit FatMount(const fs::path& where, const char* size = "8M") : where_(where) {
        const fs::path image = where.string() + ".img";
        fs::create_directories(where);
        const std::string make = "truncate -s " + std::string(size) + " '" + image.string() +
                                 "' && mkfs.vfat '" + image.string() +
                                 "' >/dev/null 2>&1 && fusefat -o rw+ '" + image.string() + "' '" +
                                 where.string() + "' >/dev/null 2>&1";
        if (::access("/dev/fuse", R_OK | W_OK) != 0 || std::system(make.c_str()) != 0) return;
        std::ifstream mounts("/proc/mounts");
        for (std::string line; std::getline(mounts, line);)
            mounted_ = mounted_ || line.find(" " + where.string() + " fuse") != std::string::npos;
    }
    ~FatMount() {
        if (mounted_) std::system(("fusermount -u '" + where_.string() + "'").c_str());
    }
    FatMount(const FatMount&) = delete;
    FatMount& operator=(const FatMount&) = delete;
    bool mounted() const { return mounted_; }

  private:
    fs::path where_;
    bool mounted_ = false;
};

// Names that differ only in case are one name there: the first restored stands, the others
// are named as not restored, never written over it, counted as restored or as kept.
TEST_F(RestoreIntoTarget, NamesThatDifferOnlyInCaseOnAFolderThatTakesAnyCaseAreNamed) {
    const FatMount fat(root_ / "fat");
    if (!fat.mounted()) GTEST_SKIP() << "no FAT file system in user space here";
    const std::vector<std::string> names = {"A.TXT", "A.txt", "a.txt", "Dir/f", "dir/f"};
    for (size_t i = 0; i < names.size(); ++i)
        write_file(source() / names[i], "file " + std::to_string(i) + "\n");
    ASSERT_EQ(backup({source().string()}).exit_status, 0);
    const fs::path restored = root_ / "fat" / source().relative_path();
    for (const auto& existing : {std::vector<std::string>{}, {"--existing", "overwrite"}}) {
        std::vector<std::string> args{"--to", (root_ / "fat").string()};
        args.insert(args.end(), existing.begin(), existing.end());
        const auto r = restore(args);
        EXPECT_EQ(r.exit_status, 1) << r.output;
        EXPECT_EQ(count_of(r.output, "a file restored before it has this name in other letters"),
                  3u)
            << r.output;
        EXPECT_NE(r.output.find("2 files restored, 3 failed."), std::string::npos) << r.output;
        EXPECT_EQ(read_file(restored / "a.txt"), "file 0\n");
        EXPECT_EQ(read_file(restored / "dir/f"), "file 3\n");
    }
    // Again, keeping what is there: only the files of those very names are kept.
    const auto kept = restore({"--to", (root_ / "fat").string(), "--existing", "keep"});
    EXPECT_EQ(kept.exit_status, 1) << kept.output;
    EXPECT_EQ(count_of(kept.output, "the target holds a file of this name in other letters"), 3u)
        << kept.output;
    EXPECT_NE(kept.output.find("3 failed, 2 kept as they were."), std::string::npos) << kept.output;
}

// A full FAT volume in user space refuses writes with EPERM: that is the target refusing the
// bytes, told with the host's reason, and no file it refused is kept as damaged.
TEST_F(RestoreIntoTarget, AFullFatVolumeInUserSpaceIsATargetThatRefusedTheBytes) {
    const FatMount fat(root_ / "fat", "3M");
    if (!fat.mounted()) GTEST_SKIP() << "no FAT file system in user space here";
    // The third file's name is taken, its bytes are not.
    for (int i = 1; i <= 3; ++i)
        write_file(source() / ("r" + std::to_string(i) + ".bin"), random_bytes(1200000, 60 + i));
    ASSERT_EQ(backup({source().string()}).exit_status, 0);
    const auto r = restore({"--to", (root_ / "fat").string()});
    EXPECT_EQ(r.exit_status, 1) << r.output;
    EXPECT_NE(r.output.find(std::strerror(EPERM)), std::string::npos) << r.output;
    // The host's reason alone: no read error, no code of the emulated DOS.
    EXPECT_EQ(r.output.find("Error reading"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("DOS error"), std::string::npos) << r.output;
    const fs::path restored = root_ / "fat" / source().relative_path();
    EXPECT_EQ(read_file(restored / "r1.bin"), random_bytes(1200000, 61));
    for (const auto& entry : fs::directory_iterator(restored))
        EXPECT_EQ(entry.path().string().find(".damaged"), std::string::npos) << entry.path();
}

class AsAnotherUser : public RestoreIntoTarget {
  protected:
    static constexpr const char* Runuser = "/usr/sbin/runuser";
    bool switches_user() const { return ::geteuid() == 0; }
    // Gives the test's folder to that user, so that only what a test keeps from it is denied.
    void hand_over() {
        if (switches_user()) {
            ASSERT_EQ(std::system(("chown -R nobody '" + root_.string() + "'").c_str()), 0);
        }
    }
    // A folder the user can read and enter but not write in.
    void deny_writing(const fs::path& folder) {
        if (switches_user()) {
            ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
        }
        ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    }
    qvtest::ProgramResult as_user(const std::string& program, std::vector<std::string> args) {
        std::vector<std::string> argv;
        if (switches_user()) argv = {Runuser, "-u", "nobody", "--"};
        for (const std::string& arg :
             {program_path(program), std::string("--yes"), std::string("-t"), std::string("720K"),
              std::string("--disks"), disks()})
            argv.push_back(arg);
        argv.insert(argv.end(), args.begin(), args.end());
        return qvtest::run_program(argv);
    }
};

// The files after the one being saved are opened ahead of it: one the host refuses then is
// named as the walk names any entry it cannot read, and those after it are saved.
TEST_F(AsAnotherUser, AFileRefusedWhenOpenedAheadIsNamedAsAnyEntryIs) {
    if (switches_user() && ::access(Runuser, X_OK) != 0) GTEST_SKIP() << "no runuser here";
    write_file(source() / "a.bin", random_bytes(300000, 44));
    write_file(source() / "b-unreadable", "secret\n");
    write_file(source() / "c.txt", "c\n");
    hand_over();
    ASSERT_EQ(::chmod((source() / "b-unreadable").c_str(), 0), 0);
    const auto r = as_user("backup", {source().string()});
    EXPECT_EQ(r.exit_status, 1) << r.output;
    EXPECT_NE(r.output.find("backup: " + (source() / "b-unreadable").string() +
                            ": cannot be read: Permission denied\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("2 files saved on "), std::string::npos) << r.output;
}

TEST_F(AsAnotherUser, AFolderThatCannotBeWrittenIsNamedOnceAndEachFileBelowItPlainly) {
    if (switches_user() && ::access(Runuser, X_OK) != 0) GTEST_SKIP() << "no runuser here";
    for (int i = 0; i < 3; ++i)
        write_file(source() / ("f" + std::to_string(i) + ".bin"), random_bytes(300000, 40 + i));
    write_file(source() / "deeper" / "d.txt", "d\n");
    write_file(source() / "other" / "o.txt", "o\n");
    write_file(source() / "unreadable", "secret\n");
    hand_over();
    ASSERT_EQ(::chmod((source() / "unreadable").c_str(), 0), 0);

    // The backup names the file it cannot read as it names any entry it cannot read.
    auto r = as_user("backup", {source().string()});
    EXPECT_EQ(r.exit_status, 1) << r.output;
    EXPECT_NE(r.output.find("backup: " + (source() / "unreadable").string() +
                            ": cannot be read: Permission denied\n"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("[Error="), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Do you want"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("5 files saved on "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(", 1 not saved."), std::string::npos) << r.output;

    // The source folder inside the target is there but cannot be written: one line for it,
    // then each file in or below it once; the folder beside it takes its file.
    const fs::path locked = restored_source();
    fs::create_directories(locked / "other");
    hand_over();
    deny_writing(locked);
    r = as_user("restore", {"--to", target().string()});
    EXPECT_EQ(r.exit_status, 1) << r.output;
    EXPECT_EQ(count_of(r.output,
                       "restore: cannot write in '" + locked.string() + "': Permission denied\n"),
              1u)
        << r.output;
    for (const char* name : {"f0.bin", "f1.bin", "f2.bin", "deeper/d.txt"}) {
        const std::string host = (locked / name).string();
        EXPECT_EQ(count_of(r.output, host), 1u) << r.output;
        EXPECT_NE(r.output.find("restore: not restored: " + host + ": "), std::string::npos)
            << r.output;
    }
    EXPECT_EQ(r.output.find("[Error="), std::string::npos) << r.output;
    EXPECT_EQ(read_file(locked / "other" / "o.txt"), "o\n");
    EXPECT_NE(r.output.find("1 file restored, 4 failed."), std::string::npos) << r.output;
}

} // namespace
