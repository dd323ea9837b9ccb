// Sets whose images are named without a disk number: one file for a one-disk set, or a comma
// list in set order.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "tests/frontend/program_fixture.h"

namespace {

namespace fs = std::filesystem;
using qvtest::program_path;
using qvtest::run_program;

class DiskLists : public qvtest::Programs {
  protected:
    qvtest::ProgramResult run(const std::string& program, const std::string& disks,
                              std::vector<std::string> extra) {
        std::vector<std::string> argv{
            program_path(program), "--yes", "-d", "A", "-t", "720K", "--disks", disks};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run_program(argv);
    }
    std::string image(const std::string& name) const { return (root_ / name).string(); }

    // Backs the source up onto disks and restores it from the same names, byte for byte.
    void expect_round_trip(const std::string& disks, const std::vector<fs::path>& files) {
        const auto saved = run("backup", disks, {source().string()});
        ASSERT_EQ(saved.exit_status, 0) << saved.output;
        const fs::path target = this->target();
        const auto restored = run("restore", disks, {"--to", target.string()});
        ASSERT_EQ(restored.exit_status, 0) << restored.output;
        for (const fs::path& file : files)
            EXPECT_TRUE(read_file(target / file.relative_path()) == read_file(file)) << file;
    }
};

TEST_F(DiskLists, OneFileIsAOneDiskSet) {
    const fs::path note = source() / "note.txt";
    write_file(note, std::string(20000, 'n'));
    expect_round_trip(image("set.img"), {note});
    EXPECT_EQ(fs::file_size(image("set.img")), 737280u);

    // A set that outgrows the one image stops at the disk it has no name for.
    write_file(source() / "noise.bin", random_bytes(900000, 5));
    const auto outgrown = run("backup", image("small.img"), {source().string()});
    EXPECT_EQ(outgrown.exit_status, 3) << outgrown.output;
    EXPECT_NE(outgrown.output.find("the set needs disk 2, but --disks names 1 image"),
              std::string::npos)
        << outgrown.output;
}

TEST_F(DiskLists, CommaListNamesTheDisksInOrder) {
    std::vector<fs::path> files;
    for (unsigned i = 0; i < 3; ++i) {
        files.push_back(source() / ("part" + std::to_string(i) + ".bin"));
        write_file(files.back(), random_bytes(500000, i));
    }
    // The names hold no number, and their order is not their names' order.
    const std::string disks =
        image("first.img") + "," + image("b/second.img") + "," + image("a.img");
    fs::create_directories(root_ / "b");
    expect_round_trip(disks, files);
    for (const char* name : {"first.img", "b/second.img", "a.img"})
        EXPECT_TRUE(fs::exists(image(name))) << name;

    // Given in another order, each disk is read from the image that holds it.
    const std::string shuffled =
        image("a.img") + "," + image("first.img") + "," + image("b/second.img");
    const fs::path again = root_ / "again";
    const auto reordered = run("restore", shuffled, {"--to", again.string()});
    EXPECT_EQ(reordered.exit_status, 0) << reordered.output;
    EXPECT_NE(reordered.output.find("Disk 1: disk image '" + image("first.img") + "'"),
              std::string::npos)
        << reordered.output;
    for (const fs::path& file : files)
        EXPECT_TRUE(read_file(again / file.relative_path()) == read_file(file)) << file;

    const auto listed = run("restore", disks, {"--list"});
    EXPECT_EQ(listed.exit_status, 0) << listed.output;
    std::string lower = listed.output;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(lower.find("part2.bin"), std::string::npos) << listed.output;
}

TEST_F(DiskLists, NamesThatCannotBeDisksAreRefused) {
    for (const std::string disks : {"a.img,,b.img", "a.img,", "disk%s.img", "disk%d%d.img"}) {
        const auto refused = run("backup", image(disks), {root_.string()});
        EXPECT_EQ(refused.exit_status, 2) << disks << ": " << refused.output;
    }
}

} // namespace
