#pragma once
// restore --test: every file of the set is read, expanded, deciphered and checked as a restore
// does it, in the same calling order, and its data go to a drive that keeps nothing, so the
// host sees no write at all.
#include <optional>
#include <string>

namespace frontend {

// Maps the drive that keeps nothing; the message when that cannot be done.
std::optional<std::string> open_check_drive();
// The DOS path each checked file is "written" to.
std::string check_target();
// The closing line of a test run; `unchecked` files were read whole but carry no CRC.
std::string check_summary(int good, int bad, int unchecked, int skipped_disks);

} // namespace frontend
