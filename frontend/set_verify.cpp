#include "frontend/set_verify.h"

#include "frontend/restore_run.h"

namespace frontend {

ExitStatus verify_set(const CommonOptions& options, int drive, media::DiskType type) {
    RestoreOptions test;
    static_cast<CommonOptions&>(test) = options;
    // The drive and type the backup used: nothing to ask or detect again.
    test.drive = std::string(1, static_cast<char>('A' + drive));
    test.type = name_of_disk_type(type);
    test.test = true;
    test.program = "backup";
    return run_restore(test);
}

} // namespace frontend
