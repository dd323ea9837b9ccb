/*
 * Gives a test deriving from Programs one root folder, made anew by SetUp and removed by TearDown.
 * make_tree fills source(), backup() writes a set of images and restore() reads it: both pass the
 * same drive, disk size and image pattern, so the set one leaves is the one the other finds.
 * Neither adds a path to save or a place to restore to; the test gives those as extra arguments.
 * expect_same_tree looks below target(), so a restore into that folder has to come first.
 */
#pragma once
// A user's folder for program tests: a source tree, floppy image files and a restore target,
// all in a temporary folder of the test's own, and the programs run on them without a terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/host_files.h"
#include "tests/support/program_runner.h"

namespace qvtest {

namespace fs = std::filesystem;

class Programs : public testing::Test {
  protected:
    void SetUp() override {
        root_ = qvtest::fresh_test_folder("qv-programs");
        fs::create_directories(source());
        fs::create_directories(root_ / "disks");
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path source() const { return root_ / "source"; }
    fs::path target() const { return root_ / "restored"; }
    // The %03d is left in for the programs to fill in; disk() fills the same pattern for the
    // tests, so disk(2) ends in disk002.img.
    std::string disks() const { return (root_ / "disks" / "disk%03d.img").string(); }
    fs::path disk(int n) const {
        char name[32];
        std::snprintf(name, sizeof name, "disk%03d.img", n);
        return root_ / "disks" / name;
    }
    // A file comes back under its whole former path. relative_path() drops the leading '/',
    // without which the join would yield the original itself and the comparison would pass on
    // nothing.
    fs::path restored_of(const fs::path& original) const {
        return target() / original.relative_path();
    }

    static void write_file(const fs::path& path, const std::string& bytes) {
        qvtest::write_file(path, bytes);
    }
    static std::string read_file(const fs::path& path) { return qvtest::read_file(path); }
    static std::string random_bytes(size_t n, unsigned seed) {
        return qvtest::random_bytes(n, seed);
    }
    // A source tree of text, binary, empty and nested files large enough for several disks.
    void make_tree() {
        std::string text;
        for (int i = 0; i < 4000; ++i)
            text += "line " + std::to_string(i) + " of a text file\n";
        write_file(source() / "notes.txt", text);
        // The seeds are fixed, so a run can be repeated. The two noise files make 1,200,000 bytes,
        // more than the 737,280 of one 720K image.
        write_file(source() / "bin" / "noise.bin", random_bytes(900000, 7));
        write_file(source() / "bin" / "more noise.dat", random_bytes(300000, 8));
        write_file(source() / "deep" / "er" / "empty.txt", "");
        write_file(source() / "deep" / "A name longer than eight dot three.text", "long\n");
    }

    qvtest::ProgramResult backup(std::vector<std::string> extra) {
        std::vector<std::string> argv{
            program_path("backup"), "--yes", "-d", "A", "-t", "720K", "--disks", disks()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run_program(argv);
    }
    qvtest::ProgramResult restore(std::vector<std::string> extra) {
        std::vector<std::string> argv{
            program_path("restore"), "--yes", "-d", "A", "-t", "720K", "--disks", disks()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run_program(argv);
    }

    void expect_same_tree() {
        for (const auto& entry : fs::recursive_directory_iterator(source())) {
            // Folders are skipped and the walk is over the source alone: a lost empty folder or a
            // surplus restored file goes unnoticed here.
            if (!entry.is_regular_file()) continue;
            SCOPED_TRACE(entry.path().string());
            const fs::path copy = restored_of(entry.path());
            ASSERT_TRUE(fs::exists(copy));
            EXPECT_EQ(read_file(copy), read_file(entry.path()));
            struct stat a {
            }, b{};
            ::stat(entry.path().c_str(), &a);
            ::stat(copy.c_str(), &b);
            // DOS keeps the time of last write in two-second steps.
            EXPECT_LE(std::llabs(static_cast<long long>(a.st_mtime) - b.st_mtime), 1);
        }
    }

    fs::path root_;
};

} // namespace qvtest
