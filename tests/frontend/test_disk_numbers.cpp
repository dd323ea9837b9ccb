// Which images of a folder are disks of a pattern: exactly the names the pattern gives for the
// numbers 1-999, in any folder, and the images a list names. Without a labelled disk 1 the
// last disk is the highest-numbered image that exists.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "frontend/disk_set.h"
#include "tests/support/host_files.h"

namespace {

namespace fs = std::filesystem;

struct NumberCase {
    const char* pattern;                // below the test's folder
    std::vector<const char*> files;     // made as small regular files
    std::vector<const char*> not_files; // made as folders
    std::optional<int> last;
};

TEST(DiskNumbers, OnlyTheNamesThePatternGivesAreDisks) {
    const std::vector<NumberCase> cases = {
        // A longer or shorter number, another case or a folder is no disk.
        {"disk%03d.img",
         {"disk001.img", "disk002.img", "disk0009.img", "disk08.img", "DISK007.IMG", "disk5.img",
          "disk003.img.bad", "xdisk006.img"},
         {"disk004.img"},
         2},
        {"d%d.ima", {"d1.ima", "d12.ima", "d013.ima", "d1000.ima", "d0.ima"}, {}, 12},
        {"sp%3d.img", {"sp  4.img", "sp5.img", "sp 06.img"}, {}, 4},
        {"100%%-%d.img", {"100%-2.img", "100%%-3.img"}, {}, 2},
        {"a folder/x%02d.img", {"a folder/x07.img", "x09.img"}, {}, 7},
        // The number in a folder's name.
        {"v%d/disk.img", {"v1/disk.img", "v3/disk.img", "v04/disk.img"}, {"v5/disk.img"}, 3},
        {"missing/disk%03d.img", {"disk001.img"}, {}, std::nullopt},
        {"%d", {"1", "17", "017"}, {}, 17},
        // Lists and a plain name: the position in the list is the number.
        {"a.img,b.img,c.img", {"a.img", "c.img"}, {}, 3},
        {"a.img,b.img,c.img", {"a.img", "b.img"}, {"c.img"}, 2},
        {"set.img", {"set.img"}, {}, 1},
        {"set.img", {"other.img"}, {}, std::nullopt},
    };
    for (const NumberCase& c : cases) {
        const fs::path root = qvtest::fresh_test_folder("qv-disk-numbers");
        for (const char* file : c.files)
            qvtest::write_file(root / file, "not a disk");
        for (const char* folder : c.not_files)
            fs::create_directories(root / folder);
        std::string pattern = c.pattern;
        // Each name of a list lies in the folder.
        for (size_t at = 0; at != std::string::npos;) {
            pattern.insert(at, root.string() + "/");
            at = pattern.find(',', at);
            if (at != std::string::npos) ++at;
        }
        const frontend::DiskSet disks(pattern, "", 0, media::DiskType::Kb720);
        EXPECT_EQ(disks.last_disk(), c.last) << c.pattern;
        fs::remove_all(root);
    }
}

TEST(DiskNumbers, LinksAreFollowed) {
    const fs::path root = qvtest::fresh_test_folder("qv-disk-numbers");
    qvtest::write_file(root / "store" / "first.img", "not a disk");
    fs::create_directory(root / "disks");
    fs::create_symlink(root / "store" / "first.img", root / "disks" / "disk001.img");
    fs::create_symlink(root / "store" / "gone.img", root / "disks" / "disk003.img");
    fs::create_directory_symlink(root / "store", root / "disks" / "disk004.img");
    const frontend::DiskSet disks((root / "disks" / "disk%03d.img").string(), "", 0,
                                  media::DiskType::Kb720);
    EXPECT_EQ(disks.last_disk(), 1);
    EXPECT_TRUE(disks.exists(1));
    EXPECT_FALSE(disks.exists(3));
    fs::remove_all(root);
}

} // namespace
