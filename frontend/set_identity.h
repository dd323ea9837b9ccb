#pragma once
// A set identity is the DOS date and time at which the engine was initialised, in two-second
// steps: two backups begun within the same two seconds would share one, and the disks of one
// would then pass for the other's. The engine makes the identity from the DOS clock alone, so
// the DOS clock is set ahead until the identity is one that no disk about to be written over
// carries.
#include <cstdint>
#include <set>
#include <string>

namespace frontend {

// KT_INIT on drive, with a set identity outside taken (8 hexadecimal digits each); the result
// of the last KT_INIT.
int16_t init_with_unused_identity(int16_t drive, const std::set<std::string>& taken);

} // namespace frontend
