#pragma once
// State of the restore side (g_engine.restore), written only by the restore files: the volume
// being read, the record readers' resume point, the chunk reader and the file steps. Step states
// are -1 when idle.
#include <cstdint>

#include "engine/core/kt_contract.h"
#include "engine/layout/set_format.h"

constexpr uint16_t DataFilePathBytes = 16; // "A:\" + 8 + "." + 3 and the zero byte

struct RestoreState {
    // The open volume (volume reader).
    uint32_t next_record = 0;    // 24 bits: the index entry after the current file's
    uint32_t data_file_size = 0; // bytes in the open volume's data file
    int16_t record_state = -1;   // -1 next entry, 0 KT_RREADHE again, 1 KT_RLOGHEA again
    uint32_t record_offset = 0;  // 24 bits: where the record being read begins
    char data_file_path[DataFilePathBytes] = {};
    uint8_t identity_known = 0; // nonzero once a volume of the set has been opened
    char set_identity[set_label::IdentityDigits] = {}; // the set whose volumes are being read
    uint8_t refused_other_set = 0;  // nonzero: the disk last refused is of another set
    uint8_t index_walked = 0;       // nonzero: the open volume's index was rebuilt by a walk
    uint32_t walked_unreadable = 0; // bytes of its data file that walk could not read

    // The chunk reader (file stream).
    uint16_t chunk_size = 0; // bytes asked for by each read of the data file
    uint16_t chunk_pos = 0;  // next byte of input_buf; >= chunk_size: read again
    uint16_t chunk_fill = 0; // bytes the last read delivered

    // The file steps (file stream).
    int16_t target_begin_state = -1; // -1 the next KT_RFILEBE is a first call, 0 a second
    int16_t target_read_state = -1;  // -1 expand, 0 write the chunk again, 1 test the ends
    int16_t target_write_state = -1; // -1 write where the file stands, 0 seek back first
    uint16_t expanded_count = 0;     // bytes the last expansion left in output_buf

    uint8_t dta_record[KtFileDtaBytes] = {}; // the current file as a search record (KT_FILEDTA)
};
