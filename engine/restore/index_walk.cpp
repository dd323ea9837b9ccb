#include "engine/restore/index_walk.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "engine/core/kt_api.h"
#include "engine/core/kt_contract.h"
#include "engine/layout/set_format.h"
#include "platform/bytes.h"
#include "platform/dos/dos.h"

namespace {

constexpr uint16_t ReadPiece =
    512; // the data file is read sector by sector, so damage costs a sector
constexpr uint16_t MostEntries = (voldir::Full - voldir::FirstEntry) / voldir::EntryBytes;
constexpr uint8_t FixedLengthValue = static_cast<uint8_t>(record::FixedBytes);

// The data file as far as it can be read, with a mark for every piece that could not.
struct DataFile {
    std::vector<uint8_t> bytes;
    std::vector<bool> readable; // per ReadPiece
    uint32_t unreadable = 0;

    bool readable_range(uint32_t begin, uint32_t end) const {
        for (uint32_t piece = begin / ReadPiece; piece * ReadPiece < end; ++piece)
            if (!readable[piece]) return false;
        return true;
    }
};

DataFile read_all(uint16_t handle, uint32_t size) {
    DataFile file;
    file.bytes.assign(size, 0);
    file.readable.assign((size + ReadPiece - 1) / ReadPiece, false);
    for (uint32_t at = 0; at < size; at += ReadPiece) {
        const auto want = static_cast<uint16_t>(std::min<uint32_t>(ReadPiece, size - at));
        const dos::Result seek =
            dos::seek(handle, static_cast<int32_t>(at), dos::SeekOrigin::Start);
        const dos::Result read = seek.ok() ? dos::read(handle, file.bytes.data() + at, want) : seek;
        if (read.ok() && read.value == want) {
            file.readable[at / ReadPiece] = true;
        } else {
            std::fill_n(file.bytes.begin() + at, want, uint8_t{0});
            file.unreadable += want;
        }
    }
    return file;
}

// The length of the record at offset when one stands there as the writer leaves them, else 0.
uint16_t record_at(const DataFile& file, uint32_t offset) {
    const uint32_t size = static_cast<uint32_t>(file.bytes.size());
    if (offset + record::FixedBytes + 1 + TrailerBytes > size) return 0;
    const uint8_t* r = file.bytes.data() + offset;
    if (!kt_RecordSound(r, size - offset - TrailerBytes)) return 0;
    // Searched for among data, a record must hold up in every byte the writer fixes.
    const uint8_t method = r[record::Method];
    if (r[record::Reserved] != 0 || r[record::LogFlag] > 1 ||
        (method != KtMethodStored && method != KtMethodLzw && method != KtMethodRunLength))
        return 0;
    const uint16_t length = load_le16(r + record::Length);
    return file.readable_range(offset, offset + length) ? length : 0;
}

bool is_log(const DataFile& file, uint32_t offset) {
    const uint8_t* r = file.bytes.data() + offset;
    return r[record::LogFlag] != 0 && kt_RecordHasLogName(r);
}

} // namespace

bool kt_RecordHasLogName(const uint8_t* r) {
    const char* name = reinterpret_cast<const char*>(r + record::Name);
    const size_t length = strnlen(name, record::NameBytes);
    const size_t extension = sizeof KtLogExtension - 1;
    if (length < extension) return false;
    for (size_t i = 0; i < extension; ++i)
        if (std::toupper(static_cast<unsigned char>(name[length - extension + i])) !=
            KtLogExtension[i])
            return false;
    return true;
}

bool kt_RecordSound(const uint8_t* r, uint32_t available) {
    if (available < record::FixedBytes) return false;
    if (r[record::Kind] != record::KindValue || r[record::FixedLength] != FixedLengthValue)
        return false;
    const uint16_t length = load_le16(r + record::Length);
    if (length <= record::FixedBytes + 1 || length > record::LongestRecord || length > available)
        return false;
    // A zero before the one the length puts last is a name cut short.
    for (uint16_t i = record::Name; i + 1 < length; ++i)
        if (r[i] == 0) return false;
    return r[length - 1] == 0;
}

bool kt_IndexSound(const uint8_t* volume_directory, uint32_t size) {
    uint32_t previous = 0;
    for (uint16_t at = voldir::FirstEntry; at <= voldir::Full; at += voldir::EntryBytes) {
        const uint32_t entry = load_le24(volume_directory + at);
        if (kt_IsIndexMarker(entry)) return true;
        if (entry >= size || (at > voldir::FirstEntry && entry <= previous)) return false;
        previous = entry;
    }
    return false;
}

WalkedIndex kt_WalkDataFile(uint16_t handle, uint32_t size, uint8_t* volume_directory) {
    const DataFile file = read_all(handle, size);
    WalkedIndex walked;
    walked.unreadable = file.unreadable;
    uint8_t* index = volume_directory + voldir::FirstEntry;
    std::fill_n(index, voldir::Bytes - voldir::FirstEntry, uint8_t{0xFF});
    uint32_t last = 0;
    bool any = false;
    for (uint32_t at = 0; at < size && walked.records < MostEntries;) {
        const uint16_t length = record_at(file, at);
        if (length == 0) {
            ++at;
            continue;
        }
        store_le24(index + walked.records * voldir::EntryBytes, at);
        ++walked.records;
        last = at;
        any = true;
        // A stored file's data are as long as its size: the next record stands right after
        // them and its trailer, unless damage moved it.
        const uint8_t* r = file.bytes.data() + at;
        const uint64_t next = uint64_t{at} + length + load_le32(r + record::Size) + TrailerBytes;
        if (r[record::Method] == KtMethodStored && next < size &&
            record_at(file, static_cast<uint32_t>(next)) != 0) {
            at = static_cast<uint32_t>(next);
            continue;
        }
        at += length;
    }
    const bool ends_set = any && is_log(file, last);
    std::memcpy(index + walked.records * voldir::EntryBytes,
                ends_set ? voldir::EndOfSet : voldir::Continues, voldir::EntryBytes);
    return walked;
}
