// Method 1's compressor in the snapshot: its record and dictionary written out at a volume
// begin, and read back into a compressor that goes on where that one was.
#include <array>
#include <cstring>

#include "engine/codec/lzw.h"
#include "engine/codec/lzw_shared.h"
#include "engine/core/work_memory.h"
#include "platform/bytes.h"
#include "platform/dos/dos.h"

using namespace lzw;

namespace {

// The snapshot's 12-byte compressor record.
namespace saved {
constexpr size_t Fresh = 0;
constexpr size_t Pending = 1;
constexpr size_t NextCode = 2;
constexpr size_t Prefix = 4;
constexpr size_t CurrentByte = 6;
constexpr size_t Width = 7;
constexpr size_t Threshold = 8;
constexpr size_t SavedCode = 10;
constexpr size_t Bytes = 12;
} // namespace saved

void set_entry(uint8_t* dictionary, uint16_t code, uint16_t child, uint16_t sibling, uint8_t byte) {
    uint8_t* entry = dictionary + size_t{code} * EntryBytes;
    store_le16(entry + EntryChild, child);
    store_le16(entry + EntrySibling, sibling);
    entry[EntryByte] = byte;
}

// Writes one generation into the dictionary as its coder would have built it: the roots
// emptied, then each entry from 265 to end linked in as the youngest child of its prefix
// (first child, or next sibling of the child before), and at last the link to code 4,096 made
// while the dictionary was full, when there was one.
void write_generation(uint8_t* dictionary, const uint32_t* keys, uint16_t end, uint16_t full_link) {
    std::array<uint16_t, lzw::CodeCount> youngest;
    auto link = [&](uint16_t prefix, uint16_t code) {
        if (youngest[prefix] == lzw::NoLink)
            store_le16(dictionary + size_t{prefix} * EntryBytes + EntryChild, code);
        else
            store_le16(dictionary + size_t{youngest[prefix]} * EntryBytes + EntrySibling, code);
        if (code != TableFull) youngest[prefix] = code;
    };
    for (uint16_t root = 0; root < RootCount; ++root) {
        set_entry(dictionary, root, lzw::NoLink, lzw::NoLink, static_cast<uint8_t>(root));
        youngest[root] = lzw::NoLink;
    }
    for (uint16_t code = FirstEntry; code < end; ++code) {
        const uint32_t key = keys[code];
        link(static_cast<uint16_t>(key >> 8), code);
        set_entry(dictionary, code, lzw::NoLink, lzw::NoLink, static_cast<uint8_t>(key));
        youngest[code] = lzw::NoLink;
    }
    if (full_link != lzw::NoLink) link(full_link, TableFull);
}

// Brings the dictionary in work memory up to date with the coding state.
void write_dictionary(uint8_t* dictionary) {
    auto& state = compressor();
    if (state.previous_unwritten != 0) {
        write_generation(dictionary, state.keys[state.generation ^ 1].data(), TableFull,
                         state.previous_full_link);
        state.previous_unwritten = 0;
    }
    write_generation(dictionary, state.keys[state.generation].data(), state.next_code,
                     state.full_link);
}

// Reads the coding state back from a dictionary loaded from a snapshot. Every child chain
// runs through ascending codes and together they reach each entry below next_code once; false
// when they do not.
bool rebuild_index(const uint8_t* dictionary, uint16_t next_code) {
    auto& state = compressor();
    state.index.fill(0);
    state.index_exact = 0;
    state.previous_unwritten = 0;
    state.full_link = lzw::NoLink;
    if (next_code < FirstEntry || next_code > TableFull) return false;
    uint32_t* keys = state.keys[state.generation].data();
    std::array<uint8_t, lzw::CodeCount> reached{};
    size_t entries = 0;
    for (uint16_t parent = 0; parent < next_code; ++parent) {
        if (parent >= RootCount && parent < FirstEntry) continue;
        uint16_t previous = parent;
        uint16_t child = load_le16(dictionary + size_t{parent} * EntryBytes + EntryChild);
        while (child != lzw::NoLink) {
            if (child == TableFull && next_code == TableFull && state.full_link == lzw::NoLink) {
                // The link made while the dictionary was full.
                state.full_link = parent;
                break;
            }
            if (child <= previous || child >= next_code || child < FirstEntry ||
                reached[child] != 0)
                return false;
            const uint8_t* entry = dictionary + size_t{child} * EntryBytes;
            const uint8_t byte = entry[EntryByte];
            const uint32_t slot = index_find(state.index.data(), parent, byte);
            if (state.index[slot] != 0) return false; // the same pair twice
            state.index[slot] = index_key(parent, byte) ^ child;
            keys[child] = entry_key(parent, byte);
            reached[child] = 1;
            ++entries;
            previous = child;
            child = load_le16(entry + EntrySibling);
        }
    }
    if (entries != size_t{next_code} - FirstEntry) return false;
    state.index_exact = 1;
    return true;
}

} // namespace

bool kt_SaveCompress1(uint16_t handle) {
    auto& state = compressor();
    uint8_t record[saved::Bytes];
    record[saved::Fresh] = state.fresh;
    record[saved::Pending] = state.pending;
    store_le16(record + saved::NextCode, state.next_code);
    store_le16(record + saved::Prefix, state.prefix);
    record[saved::CurrentByte] = state.current_byte;
    record[saved::Width] = state.width;
    store_le16(record + saved::Threshold, state.threshold);
    store_le16(record + saved::SavedCode, state.saved_code);
    const dos::Result wrote = dos::write(handle, record, saved::Bytes);
    if (!wrote.ok() || wrote.value != saved::Bytes) return false;
    if (state.fresh != 0) return true;
    BufferLock dictionary{state.dictionary, Contents::Modified};
    if (!dictionary) return false;
    if (state.dictionary_blank != 0) std::memset(dictionary.data(), 0, DictionaryBytes);
    state.dictionary_blank = 0;
    write_dictionary(dictionary.data());
    const dos::Result wrote_dictionary = dos::write(handle, dictionary.data(), DictionaryBytes);
    return wrote_dictionary.ok() && wrote_dictionary.value == DictionaryBytes;
}

bool kt_LoadCompress1(uint16_t handle) {
    auto& state = compressor();
    uint8_t record[saved::Bytes];
    const dos::Result read = dos::read(handle, record, saved::Bytes);
    if (!read.ok() || read.value != saved::Bytes) return false;
    state.fresh = record[saved::Fresh];
    state.pending = record[saved::Pending];
    state.next_code = load_le16(record + saved::NextCode);
    state.prefix = load_le16(record + saved::Prefix);
    state.current_byte = record[saved::CurrentByte];
    state.width = record[saved::Width];
    state.threshold = load_le16(record + saved::Threshold);
    state.saved_code = load_le16(record + saved::SavedCode);
    state.index_exact = 0; // the index no longer matches next_code
    state.dictionary_blank = 0;
    if (state.fresh != 0) {
        release_dictionary();
        return true;
    }
    bool loaded = false;
    // The stream that was open at the snapshot may have ended since, giving its dictionary back.
    if (state.dictionary == MemHandleNone) state.dictionary = kt_MemAlloc(DictionaryBytes);
    if (state.dictionary != MemHandleNone) {
        BufferLock dictionary{state.dictionary, Contents::Modified};
        if (dictionary) {
            const dos::Result read_dictionary =
                dos::read(handle, dictionary.data(), DictionaryBytes);
            loaded = read_dictionary.ok() && read_dictionary.value == DictionaryBytes &&
                     state.width >= MinimumWidth && state.width <= MaximumWidth &&
                     state.prefix < TableFull && rebuild_index(dictionary.data(), state.next_code);
        }
    }
    // A stream that cannot be put back is dropped rather than left half restored.
    if (!loaded) kt_Compress1Reset();
    return loaded;
}
