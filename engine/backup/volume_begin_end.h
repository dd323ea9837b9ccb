#pragma once
// Beginning and closing a backup volume on the disk in the drive: KT_BVOLBEG and KT_BVOLEND,
// declared in kt_api.h, are the rest of this part.
#include <cstdint>

// The 8-byte name of the volume's data file: the set name as a DOS name, or the set identity
// when that would be the disk mark, the name of the directory file beside it.
void kt_DataFileName(uint8_t* name);
