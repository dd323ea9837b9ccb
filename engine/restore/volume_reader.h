#pragma once
// Reading a backup set back volume by volume: KT_RVOLBEG checks and opens the volume in the
// drive, KT_RREADHE walks its index of file records, KT_RLOGHEA finds its last record and
// KT_RVOLEND closes it (all declared in kt_api.h). The helpers here are shared with the file
// stream, which finds the end of a file's data from the index entry after its record.
#include <cstdint>

#include "engine/layout/set_format.h"
