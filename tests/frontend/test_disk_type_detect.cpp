// The disk type of images the command line gives none for: from what backup wrote on them, from
// a raw image's size, from an ImageDisk image's tracks; and a type given that is not the image's.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "frontend/disk_type_detect.h"
#include "frontend/session.h"
#include "tests/frontend/program_fixture.h"

namespace qvtest {
namespace {

using media::DiskType;

constexpr DiskType AllTypes[] = {DiskType::Kb360, DiskType::Mb12, DiskType::Kb720, DiskType::Mb144,
                                 DiskType::Mb288};

TEST_F(Programs, TypeIsFoundInImagesOfEveryKindAndSize) {
    write_file(source() / "a.txt", "a small file\n");
    for (const auto type : AllTypes) {
        const std::string name = frontend::name_of_disk_type(type);
        for (const std::string extension : {"img", "imd"}) {
            if (extension == "imd" && type == DiskType::Mb288) continue; // kept only as raw images
            SCOPED_TRACE(name + " " + extension);
            const std::string pattern = (root_ / "disks" / (name + "-%03d." + extension)).string();
            const auto made = run_program({program_path("backup"), "--yes", "-d", "A", "-t", name,
                                           "--disks", pattern, source().string()});
            ASSERT_EQ(made.exit_status, 0) << made.output;
            char first[256];
            std::snprintf(first, sizeof first, pattern.c_str(), 1);
            EXPECT_EQ(frontend::detect_disk_type(first), type);
            // Without -t, restore and a second backup onto the same images take the image's type.
            fs::remove_all(target());
            const auto restored = run_program({program_path("restore"), "--yes", "-d", "A",
                                               "--disks", pattern, "--to", target().string()});
            EXPECT_EQ(restored.exit_status, 0) << restored.output;
            EXPECT_EQ(read_file(restored_of(source() / "a.txt")), "a small file\n");
            const auto again = run_program({program_path("backup"), "--yes", "--overwrite-disks",
                                            "-d", "A", "--disks", pattern, source().string()});
            EXPECT_EQ(again.exit_status, 0) << again.output;
            EXPECT_EQ(frontend::detect_disk_type(first), type);
        }
        // A raw image that holds no boot sector yet is known by its size.
        const fs::path blank = root_ / ("blank-" + name + ".img");
        { std::ofstream(blank, std::ios::binary); }
        fs::resize_file(blank, media::geometry_of(type).total_bytes());
        EXPECT_EQ(frontend::detect_disk_type(blank.string()), type) << name;
    }
    const fs::path odd = root_ / "odd.img";
    write_file(odd, std::string(1000, 'x'));
    EXPECT_EQ(frontend::detect_disk_type(odd.string()), std::nullopt);
}

TEST_F(Programs, ATypeThatIsNotTheImagesIsOneClearMessage) {
    write_file(source() / "a.txt", "a small file\n");
    ASSERT_EQ(backup({source().string()}).exit_status, 0); // 720K
    const auto run = run_program({program_path("restore"), "--yes", "-d", "A", "-t", "1.44M",
                                  "--disks", disks(), "--to", target().string()});
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.output, "restore: '" + disk(1).string() +
                              "' holds a 720K disk, not 1.44M; give -t 720K or leave -t out\n");
    EXPECT_FALSE(fs::exists(target()));
}

} // namespace
} // namespace qvtest
