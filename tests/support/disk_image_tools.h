#pragma once
// Outside oracles for disks the engine wrote: dump a medium to a raw image file and run the
// host's FAT checkers (fsck.fat, mtools) on it.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/media/medium.h"

namespace qvtest {

// Writes every sector of the medium, in logical order, to path. Fails the test and returns
// false when a sector cannot be read.
bool dump_medium(media::Medium& medium, const std::filesystem::path& path);

struct ToolRun {
    int exit_code = -1;
    std::string output; // stdout and stderr together
};
// Runs a shell command line and collects what it printed.
ToolRun run_tool(const std::string& command);

// "fsck.fat -n" and "mdir" on an image.
ToolRun check_fat(const std::filesystem::path& image);
// The lines of a "fsck.fat -n" report that name a finding, less the one notice every engine
// disk draws: its boot sector leaves the label undeclared (extended boot signature 00h), which
// fsck.fat reports as an invalid empty label or, in newer versions, as a label found in the root
// directory only. Empty when the file system is sound.
std::vector<std::string> fsck_findings(const ToolRun& run);
ToolRun list_root(const std::filesystem::path& image);

} // namespace qvtest
