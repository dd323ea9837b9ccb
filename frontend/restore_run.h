#pragma once
// The restore program's run: opens the set disk by disk and restores the wanted files below
// the target folder, or lists the set's catalogue from its last disk.
#include <string>
#include <vector>

#include "frontend/command_line.h"
#include "frontend/session.h"

namespace frontend {

enum class ExistingFiles { Ask, Overwrite, Keep };

struct RestoreOptions : CommonOptions {
    const char* program = "restore";   // the name its messages carry
    std::vector<std::string> patterns; // shell globs or comma lists of them; none: every file
    std::vector<std::string> excluded; // the same, for files not to take
    bool dos_wildcards = false;        // patterns by the 8.3 rules of ZRMATCHES instead
    bool list = false;
    bool json = false;    // the list as JSON lines
    bool test = false;    // read and check the whole set, write nothing
    bool compare = false; // compare the set with the files under `to`
    std::string to = ".";
    ExistingFiles existing = ExistingFiles::Ask;
};

ExitStatus run_restore(const RestoreOptions& options);

} // namespace frontend
