#pragma once
// Outside oracles for disks the engine wrote: dump a medium to a raw image file and run the
// host's FAT checkers (fsck.fat, mtools) on it.
#include <filesystem>
#include <string>

#include "platform/medium.h"

namespace qvtest {

// Writes every sector of the medium, in logical order, to path. Fails the test and returns
// false when a sector cannot be read.
bool dump_medium(media::Medium& medium, const std::filesystem::path& path);

struct ToolRun {
    int exit_code = -1;
    std::string output;  // stdout and stderr together
};
// Runs a shell command line and collects what it printed.
ToolRun run_tool(const std::string& command);

// "fsck.fat -n" and "mdir" on an image.
ToolRun check_fat(const std::filesystem::path& image);
ToolRun list_root(const std::filesystem::path& image);

}  // namespace qvtest
