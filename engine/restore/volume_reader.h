#pragma once
// Reading a backup set back volume by volume: KT_RVOLBEG checks and opens the volume in the
// drive, KT_RREADHE walks its index of file records, KT_RLOGHEA finds its last record and
// KT_RVOLEND closes it (all declared in kt_api.h). The helpers here are shared with the file
// stream, which finds the end of a file's data from the index entry after its record.
#include <cstdint>

// Index entries that are markers, read as 24-bit little-endian values (FF FF FE, FF FF FF).
constexpr uint32_t IndexContinues = 0xFEFFFF;
constexpr uint32_t IndexEndOfSet = 0xFFFFFF;

// True for either marker; an entry whose low 16 bits are FFFFh is an offset otherwise.
constexpr bool kt_IsIndexMarker(uint32_t entry) {
    return entry == IndexContinues || entry == IndexEndOfSet;
}
