#pragma once
// Engine-internal helpers of the settings beyond the callables of kt_api.h.
#include <cstddef>

#include "engine/core/engine_state.h"

// The name part under which volumes store the set's data file: set_name, or "BACKUP" padded
// with spaces when the setting is blank, so that the directory entry is always a valid name.
// The reading side finds the name on the disk, so both sides agree.
void kt_DiskSetName(char name[SetNameLength + 1]);

// Maps a character that cannot appear in an 8.3 name to '_' (letters are expected upper case).
char kt_DosNameCharacter(char c);
