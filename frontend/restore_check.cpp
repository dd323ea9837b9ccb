/*
 * Gives a test run a DOS path whose drive discards what is written, and words its result.
 * open_check_drive() has to map the drive before data go to check_target(), which is the same path
 * for each file.
 */
#include "frontend/restore_check.h"

#include "frontend/session.h"

#include "platform/dos/dos.h"
#include "platform/dos/dos_state.h"

namespace frontend {

namespace {

constexpr char CheckDrive = 'N';

} // namespace

std::optional<std::string> open_check_drive() {
    if (!dos::map_null_drive(CheckDrive))
        return std::string("cannot set up the drive that checks the files");
    return std::nullopt;
}

std::string check_target() {
    return std::string(1, CheckDrive) + ":\\CHECKED";
}

std::string check_summary(int good, int bad, int unchecked, int skipped_disks) {
    // Only the good count is shown when zero; other counts of zero are left out.
    std::string line = counted(static_cast<size_t>(good), "file") + " good";
    if (bad > 0) line += ", " + std::to_string(bad) + " bad";
    if (unchecked > 0)
        line += ", " + std::to_string(unchecked) +
                (unchecked == 1 ? " has no CRC and was not checked"
                                : " have no CRC and were not checked");
    if (skipped_disks > 0)
        line +=
            ", " + counted(static_cast<size_t>(skipped_disks), "disk") + " missing or unreadable";
    return line + ".";
}

} // namespace frontend
