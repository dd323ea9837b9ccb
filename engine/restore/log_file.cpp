// What the restore side tells about the current file record: whether it is the set's log file,
// and the record as a directory search record.
#include <cstring>

#include "engine/backup/backup_stream.h"
#include "engine/core/engine_state.h"
#include "engine/core/kt_api.h"
#include "platform/bytes.h"

namespace {

// Where the search record layout puts the file's attribute, time, date and size.
namespace dta {
constexpr size_t Attribute = 21;
constexpr size_t Time = 22;
constexpr size_t Date = 24;
constexpr size_t Size = 26;
}  // namespace dta


}  // namespace

static_assert(FileDtaBytes == KtFileDtaBytes);
static_assert(dta::Size + 4 <= FileDtaBytes);

bool KT_ISLOGFI() { return g_engine.file_record[record::LogFlag] != 0; }

const uint8_t* KT_FILEDTA() {
    uint8_t* out = g_engine.restore.dta_record;
    const uint8_t* file_record = g_engine.file_record;
    std::memset(out, 0, FileDtaBytes);
    out[dta::Attribute] = file_record[record::Attributes];
    store_le16(out + dta::Time, load_le16(file_record + record::Time));
    store_le16(out + dta::Date, load_le16(file_record + record::Date));
    store_le32(out + dta::Size, load_le32(file_record + record::Size));
    return out;
}

// The restore side writes nothing that would need flushing; kept for the front ends' order.
int16_t KT_RFLUSH() { return KtStepDone; }
