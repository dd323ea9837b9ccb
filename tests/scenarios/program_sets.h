#pragma once
// What the scenarios that run the programs on whole sets share: files on the host, the names of
// a set's images, the set's layout read from its images, and the check made after a restore
// past damage.
#include <cstddef>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/scenarios/set_layout.h"
#include "tests/support/host_files.h"
#include "tests/support/program_runner.h"

namespace qvtest {

// Runs restore with --yes on the 720K images disk%03d.img in `disks`, into `target`.
ProgramResult restore_720k(const std::filesystem::path& disks, const std::filesystem::path& target,
                           const std::vector<std::string>& extra = {});
// "disk005.img": the name the programs give disk n by default.
std::string disk_name(int n);
// Readies `disks` for a backup whose set must be a stranger to the sets in `sets`: their first
// images are laid there, and a backup never gives its set an identity that a disk it is about
// to write over carries. Two sets begun within the same two seconds would otherwise share one.
// The backup must write at least as many disks as there are sets.
void lay_disks_to_write_over(const std::filesystem::path& disks,
                             const std::vector<std::filesystem::path>& sets);
// Writes bytes over an image's own, from byte `at` on.
void patch(const std::filesystem::path& image, uint64_t at, const std::string& bytes);
// "C:\a\b" as the host path it was saved from.
std::filesystem::path host_of(const std::string& stored);

// The bytes of a sample file of the scenarios' trees: noise (stored), text (method 1) or long
// runs (method 3); index shifts the text and the runs from one file to the next.
enum class SampleKind { Noise, Text, Runs };
std::string sample_file(std::mt19937& gen, size_t size, SampleKind kind, int index);

// The volumes of the images disk001.img, disk002.img, ... in folder, in order; a failed test
// and what was read when one cannot be read.
std::vector<VolumeLayout> read_set_layouts(const std::filesystem::path& folder,
                                           media::DiskType type);

// After a restore past damage into target: every file away from it is back byte for byte, every
// touched one is back byte for byte or named, nothing is restored with other bytes, and the run
// said files failed. With counted_by given, a touched file may instead be among those the run
// counted without a name, in a line that begins with counted_by ("disk 5: ") and says they
// "cannot be named". The counts of files restored and named.
struct RestoreTally {
    size_t restored = 0, named = 0;
};
RestoreTally expect_restored_or_named(const std::vector<FileExtent>& files,
                                      const std::set<std::string>& touched,
                                      const ProgramResult& run, const std::filesystem::path& target,
                                      const std::string& counted_by = "");
// Whether the output holds a line that begins with prefix (after the program's name) and counts
// files that cannot be named.
bool counts_unnamed(const std::string& output, const std::string& prefix);

} // namespace qvtest
