// The kept directory listings and the positions DOS keeps for open files: whatever the host
// does between two calls, the second one sees it, as if nothing had been kept.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/dos/dos_internal.h"
#include "tests/platform/dos_test_fixture.h"

namespace {

using dos::Error;
namespace fs = std::filesystem;

class DosListings : public DosTest {
  protected:
    void SetUp() override {
        DosTest::SetUp();
        fs::create_directory(host("dir"));
    }
    // Creates a file through DOS, with contents.
    void create_dos(const char* path, const std::string& contents) {
        const dos::Result created = dos::create(path, 0);
        ASSERT_TRUE(created.ok()) << path << " gave " << created.code();
        const auto handle = static_cast<uint16_t>(created.value);
        ASSERT_EQ(dos::write(handle, contents.data(), static_cast<uint16_t>(contents.size())).value,
                  contents.size());
        ASSERT_TRUE(dos::close(handle).ok());
    }
    // The contents DOS reads under a path, or the error code as text.
    std::string read_dos(const char* path) {
        const dos::Result opened = dos::open(path, dos::OpenRead);
        if (!opened.ok()) return "error " + std::to_string(opened.code());
        char buffer[64] = {};
        const dos::Result got =
            dos::read(static_cast<uint16_t>(opened.value), buffer, sizeof buffer);
        dos::close(static_cast<uint16_t>(opened.value));
        return std::string(buffer, got.value);
    }
    uint64_t full_reads() const { return dos::detail::state().listings.full_reads; }
    std::vector<std::string> host_names(const std::string& relative) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(host(relative)))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

const std::string NotFound = "error " + std::to_string(static_cast<int>(Error::FileNotFound));

TEST_F(DosListings, NewNamesComeFromTheListingOnceItIsKept) {
    create_dos("D:\\DIR\\ONE.TXT", "1");
    const bool kept = dos::detail::expects_new_names(host("dir").string());
    const uint64_t reads = full_reads();
    create_dos("D:\\DIR\\TWO.TXT", "2");
    create_dos("D:\\DIR\\Three.txt", "3");
    if (kept) {
        EXPECT_EQ(full_reads(), reads); // the directory was not read again
    }
    EXPECT_EQ(read_dos("D:\\DIR\\THREE.TXT"), "3");
    EXPECT_EQ(read_dos("D:\\dir\\two.txt"), "2");
    EXPECT_EQ(host_names("dir"), (std::vector<std::string>{"ONE.TXT", "TWO.TXT", "Three.txt"}));
}

TEST_F(DosListings, WhatTheHostDoesBetweenCallsIsSeen) {
    create_dos("D:\\DIR\\KEEP.TXT", "keep"); // the listing of dir is kept from here on

    // A name the host adds in another case is found; a create makes its own twin beside it.
    write_host("dir/Foo.txt", "host");
    EXPECT_EQ(read_dos("D:\\DIR\\FOO.TXT"), "host");
    create_dos("D:\\DIR\\FOO.TXT", "dos");
    EXPECT_EQ(read_host("dir/Foo.txt"), "host");
    EXPECT_EQ(read_host("dir/FOO.TXT"), "dos");

    // A name the host removes is gone; a create then makes it as DOS gives it.
    fs::remove(host("dir/Foo.txt"));
    fs::remove(host("dir/FOO.TXT"));
    EXPECT_EQ(read_dos("D:\\DIR\\FOO.TXT"), NotFound);
    create_dos("D:\\DIR\\FOO.TXT", "new");
    EXPECT_EQ(read_host("dir/FOO.TXT"), "new");

    // A rename on the host moves the name.
    fs::rename(host("dir/FOO.TXT"), host("dir/moved.txt"));
    EXPECT_EQ(read_dos("D:\\DIR\\FOO.TXT"), NotFound);
    EXPECT_EQ(read_dos("D:\\DIR\\MOVED.TXT"), "new");

    // Names that differ only in case: the first in byte order is the one, as without a listing.
    write_host("dir/x.TXT", "lower");
    write_host("dir/X.txt", "upper");
    EXPECT_EQ(read_dos("D:\\DIR\\X.TXT"), "upper");
    fs::remove(host("dir/X.txt"));
    EXPECT_EQ(read_dos("D:\\DIR\\X.TXT"), "lower");

    // The directory itself replaced under the same path: nothing of the old one is believed.
    fs::rename(host("dir"), host("old"));
    fs::create_directory(host("dir"));
    write_host("dir/Bar.txt", "bar");
    EXPECT_EQ(read_dos("D:\\DIR\\KEEP.TXT"), NotFound);
    EXPECT_EQ(read_dos("D:\\DIR\\BAR.TXT"), "bar");
    create_dos("D:\\DIR\\KEEP.TXT", "again");
    EXPECT_EQ(host_names("dir"), (std::vector<std::string>{"Bar.txt", "KEEP.TXT"}));
    EXPECT_EQ(read_host("old/KEEP.TXT"), "keep");

    // The directory gone: a path below it is not found.
    fs::remove_all(host("dir"));
    EXPECT_EQ(dos::create("D:\\DIR\\KEEP.TXT", 0).error, Error::PathNotFound);
    // A file where the directory was is no directory either.
    write_host("dir", "plain");
    EXPECT_EQ(dos::open("D:\\DIR\\KEEP.TXT", dos::OpenRead).error, Error::PathNotFound);
}

TEST_F(DosListings, ADirectoryEnteredInAnotherCaseIsFollowedToo) {
    fs::create_directory(host("dir/Sub"));
    create_dos("D:\\DIR\\SUB\\A.TXT", "a"); // Sub is found by a case-insensitive look
    write_host("dir/Sub/b.TXT", "b");
    EXPECT_EQ(read_dos("D:\\DIR\\SUB\\B.TXT"), "b");
    fs::remove(host("dir/Sub/b.TXT"));
    EXPECT_EQ(read_dos("D:\\DIR\\SUB\\B.TXT"), NotFound);
}

// The name and size a search shows for a host file, by a search for its name alone and in the
// whole listing of its directory.
struct Shown {
    std::string name;
    uint32_t size = 0;
    bool operator==(const Shown&) const = default;
};

std::vector<Shown> search(const char* pattern) {
    std::array<uint8_t, 128> record{};
    dos::set_transfer_address(record.data());
    std::vector<Shown> shown;
    for (dos::Result r = dos::find_first(pattern, 0); r.ok(); r = dos::find_next()) {
        shown.push_back({reinterpret_cast<const char*>(record.data() + 30),
                         static_cast<uint32_t>(record[26] | record[27] << 8)});
    }
    return shown;
}

TEST_F(DosListings, ASearchForOneNameShowsWhatTheWholeListingShows) {
    // Each file's size tells it apart.
    const std::vector<std::string> host_files = {"CASE.TXT",      "Case.txt",  "case.TXT",
                                                 "long name.txt", "plain.txt", "PLAIN~1.TXT"};
    for (size_t i = 0; i < host_files.size(); ++i)
        write_host("dir/" + host_files[i], std::string(i + 1, 'x'));
    create_dos("D:\\DIR\\MADE.TXT", "made"); // keeps the listing of dir
    const char* const queries[] = {
        "D:\\DIR\\CASE.TXT",    "D:\\DIR\\Case.txt",      "D:\\DIR\\case.TXT",
        "D:\\DIR\\cAsE.tXt",    "D:\\DIR\\long name.txt", "D:\\DIR\\PLAIN.TXT",
        "D:\\DIR\\plain~1.txt", "D:\\DIR\\MADE.TXT",      "D:\\DIR\\NONE.TXT"};
    auto check = [&] {
        const std::vector<Shown> all = search("D:\\DIR\\*.*");
        for (const char* query : queries) {
            SCOPED_TRACE(query);
            const std::vector<Shown> one = search(query);
            ASSERT_LE(one.size(), 1u);
            const dos::Result opened = dos::open(query, dos::OpenRead);
            if (one.empty()) {
                EXPECT_FALSE(opened.ok());
                continue;
            }
            ASSERT_TRUE(opened.ok());
            char buffer[16] = {};
            EXPECT_EQ(dos::read(static_cast<uint16_t>(opened.value), buffer, sizeof buffer).value,
                      one.front().size); // the same file as an open finds
            dos::close(static_cast<uint16_t>(opened.value));
            EXPECT_NE(std::find(all.begin(), all.end(), one.front()), all.end())
                << one.front().name;
        }
    };
    check();
    // The host takes the file that had its own short name; another one now has it.
    fs::remove(host("dir/CASE.TXT"));
    check();
    fs::rename(host("dir/plain.txt"), host("dir/Plain.Txt"));
    write_host("dir/none.txt", "none");
    check();
}

TEST_F(DosListings, PositionsKeptByDosFollowTheFileOnTheHost) {
    write_host("dir/grow.bin", "0123456789");
    const dos::Result opened = dos::open("D:\\DIR\\GROW.BIN", dos::OpenReadWrite);
    ASSERT_TRUE(opened.ok());
    const auto handle = static_cast<uint16_t>(opened.value);
    char buffer[32] = {};
    EXPECT_EQ(dos::read(handle, buffer, 4).value, 4u);
    // The host adds to the file: the end moves, the position stays.
    { std::ofstream(host("dir/grow.bin"), std::ios::binary | std::ios::app) << "abcdef"; }
    EXPECT_EQ(dos::seek(handle, 0, dos::SeekOrigin::Current).value, 4u);
    EXPECT_EQ(dos::seek(handle, 0, dos::SeekOrigin::End).value, 16u);
    EXPECT_EQ(dos::seek(handle, -12, dos::SeekOrigin::End).value, 4u);
    EXPECT_EQ(dos::read(handle, buffer, sizeof buffer).value, 12u);
    EXPECT_EQ(std::string(buffer, 12), "456789abcdef");
    // The host cuts it short: reading past its end gives nothing, and writing there fills
    // the gap with zeros.
    fs::resize_file(host("dir/grow.bin"), 2);
    EXPECT_EQ(dos::read(handle, buffer, sizeof buffer).value, 0u);
    EXPECT_EQ(dos::seek(handle, 5, dos::SeekOrigin::Start).value, 5u);
    EXPECT_EQ(dos::write(handle, "z", 1).value, 1u);
    EXPECT_EQ(dos::seek(handle, 0, dos::SeekOrigin::End).value, 6u);
    ASSERT_TRUE(dos::close(handle).ok());
    EXPECT_EQ(read_host("dir/grow.bin"), std::string("01\0\0\0z", 6));
}

} // namespace
