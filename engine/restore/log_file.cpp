// What the restore side tells about the current file record: whether it is the set's log file,
// and the record as a directory search record.
#include <cstring>

#include "engine/core/engine_state.h"
#include "engine/core/kt_api.h"
#include "engine/layout/set_format.h"
#include "platform/bytes.h"

bool KT_ISLOGFI() {
    return g_engine.file.record[record::LogFlag] != 0;
}

bool KTFILECRC() {
    return g_engine.file.record[record::CrcFlag] != 0;
}

const uint8_t* KT_FILEDTA() {
    uint8_t* out = g_engine.restore.dta_record;
    const uint8_t* file_record = g_engine.file.record;
    std::memset(out, 0, KtFileDtaBytes);
    out[kt_dta::Attributes] = file_record[record::Attributes];
    store_le16(out + kt_dta::Time, load_le16(file_record + record::Time));
    store_le16(out + kt_dta::Date, load_le16(file_record + record::Date));
    store_le32(out + kt_dta::Size, load_le32(file_record + record::Size));
    return out;
}

// The restore side writes nothing that would need flushing; kept for the front ends' order.
int16_t KT_RFLUSH() {
    return KtStepDone;
}
