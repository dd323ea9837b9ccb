/*
 * Drives the restore program on disk images and judges what it brought back. A scenario lays out
 * or damages images, reads their layouts while they are readable, runs the program, and hands the
 * file extents, the names of the touched files and the program's output to
 * expect_restored_or_named. The stored DOS name ties these together: it leads to the original on
 * the host, to the copy under the target and to the line of output that names a loss.
 */
#include "tests/scenarios/program_sets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "frontend/texts.h"

namespace qvtest {

namespace fs = std::filesystem;

ProgramResult restore_720k(const fs::path& disks, const fs::path& target,
                           const std::vector<std::string>& extra) {
    // The image pattern is passed with its %03d unfilled, since the program itself puts in the
    // disk numbers. Extra arguments come last.
    std::vector<std::string> argv{
        program_path("restore"),           "--yes", "-d",           "A", "-t", "720K", "--disks",
        (disks / "disk%03d.img").string(), "--to",  target.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run_program(argv);
}

std::string disk_name(int n) {
    char name[32];
    std::snprintf(name, sizeof name, "disk%03d.img", n);
    return name;
}

void lay_disks_to_write_over(const fs::path& disks, const std::vector<fs::path>& sets) {
    fs::create_directories(disks);
    // Each set gives its first image, and its place in the list becomes the disk number: the first
    // image of sets[1] is laid down as disk002.img.
    for (size_t i = 0; i < sets.size(); ++i)
        fs::copy_file(sets[i] / disk_name(1), disks / disk_name(static_cast<int>(i) + 1),
                      fs::copy_options::overwrite_existing);
}

void patch(const fs::path& image, uint64_t at, const std::string& bytes) {
    // Opening for both reading and writing keeps the rest of the image; for writing alone it would
    // be emptied. The image must already exist.
    std::fstream file(image, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(at));
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

fs::path host_of(const std::string& stored) {
    // Drops the drive letter and colon, so the name must have at least two characters.
    std::string path = stored.substr(2);
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

std::string sample_file(std::mt19937& gen, size_t size, SampleKind kind, int index) {
    std::string bytes(size, '\0');
    switch (kind) {
    case SampleKind::Noise:
        // One draw for each byte, so the contents depend on what the generator gave before. The
        // other kinds draw nothing.
        for (auto& c : bytes)
            c = static_cast<char>(gen());
        break;
    case SampleKind::Text:
        for (size_t k = 0; k < size; ++k)
            bytes[k] = "floppy disk track sector\n"[(k + index) % 25];
        break;
    // Each letter lasts 300 bytes. With index 2, byte 650 is 'a' + (650 / 300 + 2) % 26, which is
    // 'e'.
    case SampleKind::Runs:
        for (size_t k = 0; k < size; ++k)
            bytes[k] = static_cast<char>('a' + (k / 300 + index) % 26);
        break;
    }
    return bytes;
}

std::vector<VolumeLayout> read_set_layouts(const fs::path& folder, media::DiskType type) {
    std::vector<VolumeLayout> layouts;
    for (int n = 1; fs::exists(folder / disk_name(n)); ++n) {
        auto opened = media::open_image((folder / disk_name(n)).string(), type);
        EXPECT_NE(opened.medium, nullptr) << opened.failure;
        // The expectation above only records the failure. Leaving here avoids using a null medium
        // and still returns the volumes read before it.
        if (!opened.medium) break;
        auto layout = read_volume_layout(*opened.medium);
        EXPECT_TRUE(layout.has_value()) << disk_name(n);
        if (!layout) break;
        layouts.push_back(std::move(*layout));
    }
    return layouts;
}

bool counts_unnamed(const std::string& output, const std::string& prefix) {
    // The search includes the colon and space that end the program's name, so the prefix is
    // matched only after them. The phrase must stand before the next newline, or a different line
    // could supply it.
    for (size_t at = output.find(": " + prefix); at != std::string::npos;
         at = output.find(": " + prefix, at + 1)) {
        const size_t end = output.find('\n', at);
        if (output.substr(at, end - at).find("cannot be named") != std::string::npos) return true;
    }
    return false;
}

RestoreTally expect_restored_or_named(const std::vector<FileExtent>& files,
                                      const std::set<std::string>& touched,
                                      const ProgramResult& run, const fs::path& target,
                                      const std::string& counted_by) {
    EXPECT_EQ(run.exit_status, 1) << run.output;
    EXPECT_EQ(run.output.find(texts::RestoreComplete), std::string::npos)
        << "a run that lost files says it is complete";
    const bool counted = !counted_by.empty() && counts_unnamed(run.output, counted_by);
    RestoreTally tally;
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const fs::path original = host_of(f.name);
        // relative_path takes off the leading slash. Joined with an absolute path, target would be
        // dropped and the original compared with itself.
        const fs::path copy = target / original.relative_path();
        const bool named =
            run.output.find("not restored: " + copy.string() + ":") != std::string::npos;
        // A copy that exists but is named as not restored counts as lost, so its contents are not
        // compared.
        if (fs::exists(copy) && !named) {
            EXPECT_EQ(read_file(copy), read_file(original))
                << "restored with other contents and not named";
            ++tally.restored;
            continue;
        }
        EXPECT_TRUE(touched.count(f.name) != 0) << "a file away from the damage was not restored";
        EXPECT_TRUE(named || counted) << "a lost file is not named";
        // Adds 1 or 0. Files that were only counted by the program add nothing, so the tally can
        // be smaller than the number of files.
        tally.named += named;
    }
    return tally;
}

} // namespace qvtest
