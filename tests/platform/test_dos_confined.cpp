// A drive reached only beneath its root: names exactly as given, no link followed, nothing
// above the root; and renames, with and without replacing.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/platform/dos_test_fixture.h"

namespace {

namespace fs = std::filesystem;
using dos::Error;

// Each case with the kernel's own refusal (openat2) and with the walk one folder at a time that
// older kernels get.
class DosConfined : public DosTest, public testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        DosTest::SetUp();
        pc::current().dos().without_openat2 = GetParam();
        fs::create_directories(host("target"));
        fs::create_directories(host("outside"));
        ASSERT_TRUE(dos::map_confined_drive('R', host("target").string()));
    }
    // Creates a file through DOS and writes the text; the DOS error when it cannot.
    Error create_with(const std::string& path, const std::string& text) {
        const dos::Result made = dos::create(path.c_str(), 0);
        if (!made.ok()) return made.error;
        const auto handle = static_cast<uint16_t>(made.value);
        dos::write(handle, text.data(), static_cast<uint16_t>(text.size()));
        dos::close(handle);
        return Error::None;
    }
};

TEST_P(DosConfined, NamesAreTakenExactlyAsGiven) {
    write_host("target/longfilename_precious.txt", "precious");
    write_host("target/a.txt", "mine");
    write_host("target/Dir/x.txt", "first");
    // Each name a file of its own: case twins, a name shaped like an alias, device names,
    // blanks and dots at the end, a folder whose name DOS would trim to "..".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"A.TXT", "target/A.TXT"},
        {"A.txt", "target/A.txt"},
        {"LONGFI~1.TXT", "target/LONGFI~1.TXT"},
        {"aux.c", "target/aux.c"},
        {"con", "target/con"},
        {"NUL.txt", "target/NUL.txt"},
        {"end. ", "target/end. "},
        {"dir\\x.txt", "target/dir/x.txt"},
        {".. \\up.txt", "target/.. /up.txt"},
    };
    for (const auto& [dos_name, host_name] : cases) {
        const std::string path = "R:\\" + dos_name;
        if (dos_name.find('\\') != std::string::npos) {
            const std::string folder = path.substr(0, path.rfind('\\'));
            ASSERT_TRUE(dos::make_directory(folder.c_str()).ok()) << folder;
        }
        ASSERT_EQ(create_with(path, dos_name), Error::None) << dos_name;
        EXPECT_EQ(read_host(host_name), dos_name) << dos_name;
    }
    EXPECT_EQ(read_host("target/a.txt"), "mine");
    EXPECT_EQ(read_host("target/longfilename_precious.txt"), "precious");
    EXPECT_EQ(read_host("target/Dir/x.txt"), "first");
    // Lookups are exact as well: another case is another name.
    EXPECT_EQ(dos::get_attributes("R:\\DIR\\X.TXT").error, Error::PathNotFound);
    EXPECT_EQ(dos::get_attributes("R:\\LONGFI~2.TXT").error, Error::FileNotFound);
}

TEST_P(DosConfined, NoLinkIsFollowedAndNothingLeadsAboveTheRoot) {
    write_host("outside/secret.txt", "secret");
    fs::create_directory_symlink(host("outside"), host("target/evil"));
    fs::create_symlink(host("outside/secret.txt"), host("target/file.txt"));
    const std::vector<std::string> refused = {
        "R:\\evil\\new.txt",     // a link on the way
        "R:\\file.txt",          // a link in place of the file
        "R:\\..\\outside\\a.txt" // above the root: ".." stops at the root
    };
    for (const std::string& path : refused)
        EXPECT_NE(create_with(path, "x"), Error::None) << path;
    EXPECT_NE(dos::make_directory("R:\\evil\\sub").error, Error::None);
    EXPECT_NE(dos::open("R:\\file.txt", dos::OpenRead).error, Error::None);
    EXPECT_EQ(read_host("outside/secret.txt"), "secret");
    EXPECT_EQ(std::distance(fs::directory_iterator(host("outside")), fs::directory_iterator()), 1);
    // The other case of a link's name is no way around it.
    EXPECT_EQ(create_with("R:\\EVIL", "x"), Error::None);
    EXPECT_EQ(read_host("target/EVIL"), "x");
}

TEST_P(DosConfined, RenameKeepsOrReplacesButNeverWritesThrough) {
    write_host("target/new.part", "restored");
    write_host("target/kept.txt", "old");
    write_host("outside/shared.txt", "outside");
    fs::create_hard_link(host("outside/shared.txt"), host("target/linked.txt"));

    EXPECT_EQ(dos::rename("R:\\new.part", "R:\\kept.txt").error, Error::FileExists);
    EXPECT_EQ(read_host("target/kept.txt"), "old");
    ASSERT_TRUE(dos::rename("R:\\new.part", "R:\\linked.txt", true).ok());
    EXPECT_EQ(read_host("target/linked.txt"), "restored");
    EXPECT_EQ(read_host("outside/shared.txt"), "outside");
    EXPECT_FALSE(fs::exists(host("target/new.part")));
    EXPECT_EQ(dos::rename("R:\\gone.part", "R:\\x.txt").error, Error::FileNotFound);
}

TEST_P(DosConfined, CreateOverWhatIsThereTruncatesOnlyAWritableFile) {
    write_host("target/old.txt", "old contents");
    write_host("target/locked.txt", "locked");
    fs::permissions(host("target/locked.txt"), fs::perms::owner_read);
    fs::create_directory(host("target/folder"));
    ASSERT_EQ(::mkfifo(host("target/pipe").c_str(), 0600), 0);
    const struct {
        const char* path;
        Error want;
    } cases[] = {{"R:\\old.txt", Error::None},
                 {"R:\\locked.txt", Error::AccessDenied},
                 {"R:\\folder", Error::AccessDenied},
                 {"R:\\pipe", Error::AccessDenied}};
    for (const auto& c : cases)
        EXPECT_EQ(create_with(c.path, "new"), c.want) << c.path;
    EXPECT_EQ(read_host("target/old.txt"), "new");
    EXPECT_EQ(read_host("target/locked.txt"), "locked");
    EXPECT_TRUE(fs::is_directory(host("target/folder")));
    EXPECT_TRUE(fs::is_fifo(host("target/pipe")));
}

TEST_P(DosConfined, OrdinaryDrivesFindOtherCasesButCreateTheExactName) {
    write_host("plain/Report.TXT", "report");
    EXPECT_TRUE(dos::get_attributes("D:\\PLAIN\\REPORT.TXT").ok());
    ASSERT_EQ(create_with("D:\\PLAIN\\report.txt", "new"), Error::None);
    EXPECT_EQ(read_host("plain/Report.TXT"), "report");
    EXPECT_EQ(read_host("plain/report.txt"), "new");
    ASSERT_TRUE(dos::make_directory("D:\\plain\\Sub").ok());
    ASSERT_TRUE(dos::make_directory("D:\\plain\\sub").ok());
    EXPECT_TRUE(fs::is_directory(host("plain/Sub")));
    EXPECT_TRUE(fs::is_directory(host("plain/sub")));
}

INSTANTIATE_TEST_SUITE_P(Kernels, DosConfined, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "FolderByFolder" : "Openat2";
                         });

} // namespace
