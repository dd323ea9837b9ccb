#pragma once
// backup --verify-set: once the last disk is written, the whole set is read back as
// restore --test reads it, through the same run, and each bad file or unreadable disk is named.
#include "frontend/command_line.h"
#include "frontend/session.h"
#include "platform/media/medium.h"

namespace frontend {

// Reads back the set the backup run with `options` has just written on `drive` in disks of
// `type`. The backup's engine must be closed first (KT_DEINIT); its settings, the password
// among them, carry over to the reading. Done when every file is good, SomeFailed otherwise.
ExitStatus verify_set(const CommonOptions& options, int drive, media::DiskType type);

} // namespace frontend
