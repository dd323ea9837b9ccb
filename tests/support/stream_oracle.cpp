/*
 * Takes a backup set apart from raw disk images and stops at the first rule that does not hold.
 * read_stream_volume cuts out a volume's data and index; read_backup_stream and read_last_file
 * place a Cursor on a record and call read_file, which pulls the data through next_byte, either
 * directly or as the expanders' byte source. The Cursor carries position, volume and cipher state
 * through these steps. The expanders reach it through the global active, so two readings must not
 * run at the same time. Files read before a problem stay in the result.
 */
#include "tests/support/stream_oracle.h"

#include <sstream>

#include "engine/codec/cipher_crc.h"
#include "engine/codec/expand.h"
#include "engine/codec/lzw.h"
#include "engine/codec/rle.h"
#include "engine/core/engine_state.h"
#include "platform/bytes.h"
#include "tests/support/backup_driver.h"

namespace qvtest {
namespace {

constexpr uint32_t Continues = ContinuationMarker;
constexpr uint32_t EndOfSet = EndOfSetMarker;
// Entries begin 16 bytes into the directory and may fill it up to IndexBytes.
constexpr size_t IndexStart = 16;
constexpr size_t IndexBytes = 4096;
constexpr size_t DirectorySectors = 8;
constexpr size_t RootEntryBytes = 32;
// The offset of the file size field within a 32-byte FAT root entry, not the size of an entry.
constexpr size_t EntrySize = 28;
constexpr size_t RecordFixed = 18;
// Counts the 18 fixed bytes, the name and its closing zero, which leaves at most 130 characters
// for the name.
constexpr size_t RecordLongest = 149;
constexpr uint16_t ExpandChunk = 8192;

// Offsets and markers share the same 24-bit field, so an entry must pass this test before it is
// used as an offset.
bool is_marker(uint32_t entry) {
    return entry == Continues || entry == EndOfSet;
}

// The restore side's byte source over the volumes: the end-of-data rules, applied before
// every byte. A volume change is made on the spot instead of being reported as 257.
struct Cursor {
    const std::vector<StreamVolume>* volumes = nullptr;
    // Counted from 0; the messages add 1.
    size_t volume = 0;
    uint32_t position = 0;
    // Offset of the record after the current file on this volume, or the volume's marker when
    // there is none. The end of the data is worked out from it.
    uint32_t next_record = 0;
    bool enciphered = false;
    bool may_change_volume = true;
    // Tells read_backup_stream that the file ended on a later volume, whose index it must then
    // start from entry 0.
    bool changed_volume = false;
    // Carried from byte to byte, also across volumes; read_file sets it back to the key for each
    // file.
    uint16_t cipher_state = 0;
    // Points into the StreamFile being filled, so read_file must set it before the first
    // next_byte.
    std::vector<uint8_t>* stored = nullptr;
    std::string problem;

    const StreamVolume& current() const { return (*volumes)[volume]; }

    uint16_t next_byte() {
        // A loop rather than a single test, so that a volume with an empty data file is stepped
        // over as well.
        while (position == current().data.size()) {
            if (!may_change_volume || volume + 1 >= volumes->size()) {
                problem = "file data run past the end of volume " + std::to_string(volume + 1);
                return SourceFailed;
            }
            ++volume;
            position = 0;
            changed_volume = true;
            // The file now ends before the new volume's first record, or, when no record starts
            // there, by the rule for its marker.
            next_record = current().entries.empty() ? current().marker : current().entries.front();
        }
        const uint32_t size = static_cast<uint32_t>(current().data.size());
        // With the next record at 1000 the data end at 998, and bytes 998 and 999 are the trailer.
        if (!is_marker(next_record) && position + 2 == next_record) return SourceEnd;
        // The last file of the set has no next record, so the size stands in: 5000 bytes of data
        // file put the end at 4998. Under a continuation marker neither test applies, and reading
        // runs on into the next volume.
        if (next_record == EndOfSet && position + 2 == size) return SourceEnd;
        uint8_t byte = current().data[position++];
        // The stored copy is taken before deciphering, so it holds the bytes as they lie on the
        // disk.
        stored->push_back(byte);
        if (enciphered) cipher_state = kt_DecipherRun(cipher_state, &byte, 1);
        return byte;
    }
};

// The byte source handed to the expanders is a plain function without an argument for state, so it
// finds its cursor here.
Cursor* active = nullptr;
uint16_t cursor_byte() {
    return active->next_byte();
}

std::string where(const Cursor& cursor) {
    std::ostringstream out;
    out << " (volume " << cursor.volume + 1 << ", offset " << cursor.position << ")";
    return out.str();
}

// Reads one file whose record starts at the cursor's position; leaves the cursor after its
// trailer. False with cursor.problem set when a rule fails.
bool read_file(Cursor& cursor, uint16_t cipher_key, StreamFile& file) {
    const std::vector<uint8_t>& data = cursor.current().data;
    const uint32_t start = cursor.position;
    if (start + RecordFixed > data.size()) {
        cursor.problem = "record cut off by the end of the data file" + where(cursor);
        return false;
    }
    const uint16_t length = load_le16(&data[start]);
    // The length covers the record from its own two bytes to the closing zero. With length 30 the
    // name starts at byte 18 and the zero must be at byte 29.
    if (length <= RecordFixed || length > RecordLongest || start + length > data.size() ||
        data[start + 2] != 1 || data[start + 3] != RecordFixed || data[start + 4] != 0 ||
        data[start + length - 1] != 0) {
        cursor.problem = "no whole record where the index points" + where(cursor);
        return false;
    }
    file.log_flag = data[start + 5];
    file.method = data[start + 6];
    file.crc_flag = data[start + 7];
    file.attributes = load_le16(&data[start + 8]);
    file.size = load_le32(&data[start + 14]);
    // Read as a C string; the zero checked in the record's last byte ends it at the latest there.
    file.name.assign(reinterpret_cast<const char*>(&data[start + RecordFixed]));
    file.record_volume = cursor.volume;
    cursor.position = start + length;
    cursor.cipher_state = cipher_key;
    cursor.changed_volume = false;
    cursor.stored = &file.stored_data;

    active = &cursor;
    if (file.method == KtMethodStored) {
        // Stored data have no end code, so the cursor's end-of-data rules alone end this loop.
        for (uint16_t value = cursor.next_byte(); value != SourceEnd; value = cursor.next_byte()) {
            if (value == SourceFailed) return false;
            file.data.push_back(static_cast<uint8_t>(value));
        }
    } else if (file.method == KtMethodLzw || file.method == KtMethodRunLength) {
        // The cursor deciphers the bytes as the expander pulls them.
        std::vector<uint8_t> chunk(ExpandChunk);
        uint8_t ended = 0;
        // One pass yields at most ExpandChunk bytes; longer files take more passes until the
        // expander sets ended.
        while (ended == 0) {
            uint16_t count = 0;
            const ByteSource source{cursor_byte};
            const int16_t result =
                file.method == KtMethodLzw
                    ? kt_Expand1(source, chunk.data(), ExpandChunk, count, ended)
                    : kt_Expand3(source, chunk.data(), ExpandChunk, count, ended);
            if (result != 0) {
                // A message from next_byte is kept, since it names the cause more exactly than
                // this one.
                if (cursor.problem.empty()) cursor.problem = "the expander failed" + where(cursor);
                return false;
            }
            file.data.insert(file.data.end(), chunk.begin(), chunk.begin() + count);
        }
    } else {
        cursor.problem = "unknown method " + std::to_string(file.method) + where(cursor);
        return false;
    }

    // Fetched again, because reading the data may have moved the cursor to another volume.
    const StreamVolume& volume = cursor.current();
    // Compressed data can stop at their end code on a volume that ends with either marker, so both
    // put the trailer in the last 2 bytes of the data file.
    const uint32_t trailer_at = is_marker(cursor.next_record)
                                    ? static_cast<uint32_t>(volume.data.size()) - 2
                                    : cursor.next_record - 2;
    // With the next record at 1000 the cursor must stand at 998. An expander that stopped too
    // early or read too far is caught here.
    if (trailer_at != cursor.position || trailer_at + 2 > volume.data.size()) {
        cursor.problem =
            "the trailer is not where the rules look for it, right after the data of '" +
            file.name + "'" + where(cursor);
        return false;
    }
    file.trailer = load_le16(&volume.data[trailer_at]);
    file.trailer_volume = cursor.volume;
    // The cursor now stands where the next record should start, or at the end of the data file;
    // read_backup_stream checks both.
    cursor.position = trailer_at + 2;
    return true;
}

} // namespace

StreamVolume read_stream_volume(media::Medium& medium) {
    const MediaRecord& m = g_engine.media;
    const std::vector<uint8_t> image = medium_bytes(medium);
    StreamVolume volume;
    const size_t root = size_t{m.first_root_sector} * SectorBytes;
    // Skips root entry 0 and takes the size from the entry after it.
    const uint32_t size = load_le32(&image[root + RootEntryBytes + EntrySize]);
    const size_t data = size_t{m.first_data_sector} * SectorBytes;
    // A size that reaches beyond the image leaves data empty instead of reading past the buffer.
    if (data + size <= image.size())
        volume.data.assign(image.begin() + data, image.begin() + data + size);
    const size_t directory = (size_t{m.total_sectors()} - DirectorySectors) * SectorBytes;
    // From byte 16 to 4096 there is room for 1,360 three-byte entries, the marker included. If
    // none of them is a marker, index_valid stays false.
    for (size_t at = directory + IndexStart; at + 3 <= directory + IndexBytes; at += 3) {
        // Low byte first: 34 12 00 gives 0x001234, offset 4660.
        const uint32_t entry = image[at] | (image[at + 1] << 8) | (uint32_t{image[at + 2]} << 16);
        if (is_marker(entry)) {
            volume.marker = entry;
            volume.index_valid = true;
            break;
        }
        volume.entries.push_back(entry);
    }
    return volume;
}

// Each pointer is dereferenced, so unlike the disks of a RestoreScenario none may be null.
std::vector<StreamVolume> read_stream_volumes(const std::vector<media::Medium*>& disks) {
    std::vector<StreamVolume> volumes;
    for (media::Medium* disk : disks)
        volumes.push_back(read_stream_volume(*disk));
    return volumes;
}

StreamReading read_backup_stream(const std::vector<StreamVolume>& volumes, bool enciphered,
                                 uint16_t cipher_key) {
    StreamReading reading;
    if (volumes.empty()) {
        reading.problem = "no volumes";
        return reading;
    }
    Cursor cursor;
    cursor.volumes = &volumes;
    cursor.enciphered = enciphered;
    size_t entry = 0;
    while (true) {
        const StreamVolume& volume = cursor.current();
        if (!volume.index_valid) {
            reading.problem =
                "volume " + std::to_string(cursor.volume + 1) + " has no index end marker";
            return reading;
        }
        // With the index used up, the last trailer must have ended exactly at the end of the data
        // file; leftover bytes are reported.
        if (entry == volume.entries.size()) {
            if (cursor.position != volume.data.size()) {
                reading.problem =
                    "bytes after the last file of volume " + std::to_string(cursor.volume + 1);
                return reading;
            }
            if (volume.marker == EndOfSet) {
                if (cursor.volume + 1 != volumes.size())
                    reading.problem = "the set ends before its last volume";
                return reading;
            }
            if (cursor.volume + 1 >= volumes.size()) {
                reading.problem = "the last volume says the set continues";
                return reading;
            }
            // The last file ended on this volume, so the next one must begin with a record at
            // offset 0.
            ++cursor.volume;
            cursor.position = 0;
            entry = 0;
            continue;
        }
        // Records must follow each other without gap or overlap: the entry has to equal the
        // position left by the previous trailer.
        if (volume.entries[entry] != cursor.position) {
            reading.problem = "index entry " + std::to_string(entry) +
                              " does not point at the next record" + where(cursor);
            return reading;
        }
        cursor.next_record =
            entry + 1 < volume.entries.size() ? volume.entries[entry + 1] : volume.marker;
        cursor.may_change_volume = true;
        StreamFile file;
        if (!read_file(cursor, cipher_key, file)) {
            reading.problem = cursor.problem;
            return reading;
        }
        reading.files.push_back(std::move(file));
        // After a volume change the next record is the first in the new volume's index.
        entry = cursor.changed_volume ? 0 : entry + 1;
    }
}

StreamReading read_last_file(const std::vector<StreamVolume>& volumes, bool enciphered,
                             uint16_t cipher_key) {
    StreamReading reading;
    size_t last = volumes.size();
    // Volumes without an entry hold no record, only possibly the rest of an earlier file, so the
    // search goes back past them.
    while (last > 0 && volumes[last - 1].entries.empty())
        --last;
    if (last == 0) {
        reading.problem = "no volume holds a record";
        return reading;
    }
    Cursor cursor;
    cursor.volumes = &volumes;
    cursor.volume = last - 1;
    cursor.enciphered = enciphered;
    cursor.position = volumes[last - 1].entries.back();
    // Set whatever marker the volume really has, so the data are taken to end 2 bytes before the
    // end of its data file.
    cursor.next_record = EndOfSet;
    // Data that run past the volume's end then give a problem instead of continuing on another
    // disk.
    cursor.may_change_volume = false;
    StreamFile file;
    if (!read_file(cursor, cipher_key, file))
        reading.problem = cursor.problem;
    else
        reading.files.push_back(std::move(file));
    return reading;
}

} // namespace qvtest
