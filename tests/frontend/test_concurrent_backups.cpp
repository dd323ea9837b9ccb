// Two backups into the same images at once. The first is held at a question on disk 3 (a
// stranger's FAT floppy stands there), so that it has disks 1 and 2 written and disk 3 in its
// drive; a second run meeting any of them must stop before it writes, and the first's set
// stays whole.
#include <gtest/gtest.h>

#include <functional>

#include "frontend/texts.h"
#include "tests/frontend/program_fixture.h"
#include "tests/support/disk_image_tools.h"

namespace {

namespace fs = std::filesystem;
using qvtest::program_path;
using qvtest::ProgramResult;

constexpr int Cancelled = 3;

class ConcurrentBackups : public qvtest::Programs {
  protected:
    fs::path other_source() const { return root_ / "other"; }

    // A FAT floppy holding a user's file: a backup asks before it writes over it.
    void make_stranger(const fs::path& image) {
        const fs::path file = root_ / "x.txt";
        write_file(file, "somebody's data\n");
        ASSERT_EQ(qvtest::run_tool("mkfs.fat -C '" + image.string() +
                                   "' 720 >/dev/null && MTOOLS_SKIP_CHECK=1 mcopy -i '" +
                                   image.string() + "' '" + file.string() + "' ::")
                      .exit_code,
                  0);
    }

    ProgramResult second_backup(const std::string& disks) {
        return qvtest::run_program({program_path("backup"), "--yes", "-d", "A", "-t", "720K",
                                    "--disks", disks, other_source().string()});
    }
};

// The question's action is a plain function: it calls what the test set here.
std::function<void()> g_while_first_waits;
void while_first_waits() {
    g_while_first_waits();
}

TEST_F(ConcurrentBackups, SecondRunStopsAtAnImageTheFirstHolds) {
    make_tree();
    write_file(source() / "bin" / "third disk.bin", random_bytes(700000, 9));
    make_stranger(disk(3));
    write_file(other_source() / "tiny.txt", "another set\n");

    const struct {
        const char* what;
        std::string disks;
        fs::path refused; // the image the second run must name
    } seconds[] = {
        // Disk 1 was written and taken out, but the first run holds it to its end.
        {"the same pattern", disks(), disk(1)},
        // A list naming a disk the first run finished, and the one in its drive.
        {"a list naming disk 2", disk(2).string(), disk(2)},
        {"a list naming disk 3", disk(3).string(), disk(3)},
    };
    std::vector<ProgramResult> second_runs;
    bool images_unchanged = false;
    ProgramResult listing;
    g_while_first_waits = [&] {
        const std::string disk1 = read_file(disk(1)), disk2 = read_file(disk(2)),
                          disk3 = read_file(disk(3));
        for (const auto& second : seconds)
            second_runs.push_back(second_backup(second.disks));
        images_unchanged = read_file(disk(1)) == disk1 && read_file(disk(2)) == disk2 &&
                           read_file(disk(3)) == disk3;
        // Reading takes no lock: the images are listed while the first run holds them.
        listing = restore({"--list"});
    };
    const ProgramResult first = qvtest::run_interactive(
        {program_path("backup"), "-d", "A", "-t", "720K", "--disks", disks(), source().string()},
        {{texts::DiskHasData[1], "y", while_first_waits}});

    ASSERT_EQ(second_runs.size(), std::size(seconds)) << first.output;
    for (size_t i = 0; i < std::size(seconds); ++i) {
        SCOPED_TRACE(seconds[i].what);
        EXPECT_EQ(second_runs[i].exit_status, Cancelled) << second_runs[i].output;
        EXPECT_NE(second_runs[i].output.find("disk image '" + seconds[i].refused.string() +
                                             "': another backup is writing it"),
                  std::string::npos)
            << second_runs[i].output;
        EXPECT_EQ(second_runs[i].output.find(texts::BackupComplete), std::string::npos);
    }
    EXPECT_TRUE(images_unchanged);
    EXPECT_EQ(listing.output.find("another backup"), std::string::npos) << listing.output;
    EXPECT_NE(listing.output.find("\\bin\\noise.bin"), std::string::npos) << listing.output;

    EXPECT_EQ(first.exit_status, 0) << first.output;
    EXPECT_NE(first.output.find(texts::BackupComplete), std::string::npos) << first.output;
    const ProgramResult restored = restore({"--to", target().string()});
    EXPECT_EQ(restored.exit_status, 0) << restored.output;
    expect_same_tree();
    EXPECT_FALSE(fs::exists(restored_of(other_source() / "tiny.txt")));
}

} // namespace
