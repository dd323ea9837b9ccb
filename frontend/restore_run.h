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
    std::vector<std::string> patterns;  // ZRMATCHES patterns or comma lists; none: every file
    bool list = false;
    std::string to = ".";
    ExistingFiles existing = ExistingFiles::Ask;
};

ExitStatus run_restore(const RestoreOptions& options);

}  // namespace frontend
