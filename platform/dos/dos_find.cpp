// Find first and find next. Find first takes a snapshot of the matching entries of one
// directory into a search slot; the reserved bytes of the caller's search record name the
// slot and the next entry, so any number of searches (and copies of a record) go on
// independently. The least recently used slot is reused when all are taken; a record whose
// slot was reused finds no more files.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "platform/bytes.h"
#include "platform/dos/dos_internal.h"

namespace dos {

namespace {

// The search record.
constexpr size_t DriveOffset = 0;
constexpr size_t PatternOffset = 1;
constexpr size_t SearchAttributesOffset = 12;
// Slot, generation and next index take bytes 13 to 20 and are all find_next needs to go on; it
// reads neither the pattern nor the search attributes back from the record.
constexpr size_t SlotOffset = 13;
constexpr size_t GenerationOffset = 15;
constexpr size_t NextIndexOffset = 17;
constexpr size_t AttributeOffset = 21;
constexpr size_t TimeOffset = 22;
constexpr size_t DateOffset = 24;
constexpr size_t SizeOffset = 26;
constexpr size_t NameOffset = 30;
// Eight characters, a dot, three more and the closing zero.
constexpr size_t NameBytes = 13;
static_assert(NameOffset + NameBytes == SearchRecordSize);
static_assert(NextIndexOffset + 4 <= AttributeOffset);

// Entries of these kinds are found only when the search asks for them.
constexpr uint8_t ExclusiveKinds = attr::Hidden | attr::System | attr::Directory;
// The record holds a size in 32 bits, so a larger host file is shown with this size.
constexpr uint32_t LargestSize = 0xFFFFFFFFu;

// Only ASCII letters are folded; bytes from 0x80 up pass unchanged, whatever the locale.
uint8_t upper(uint8_t c) {
    return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 'a' + 'A') : c;
}

// The 11-position form of a search pattern: '*' fills the rest of its part with '?'.
fat12::Name pattern_form(const std::string& pattern) {
    fat12::Name form;
    form.fill(' ');
    // Runs on through both parts, so the second part starts where the first stopped reading.
    size_t at = 0;
    size_t position = 0;
    const size_t parts[2][2] = {{0, 8}, {8, 11}};
    for (const auto& part : parts) {
        position = part[0];
        while (at < pattern.size() && pattern[at] != '.') {
            const auto c = static_cast<uint8_t>(pattern[at++]);
            if (c == '*') {
                std::fill(form.begin() + static_cast<long>(std::max(position, part[0])),
                          form.begin() + static_cast<long>(part[1]), '?');
                position = part[1];
                // Whatever follows '*' within the same part has no effect: "A*B.C" gives the same
                // form as "A*.C".
                while (at < pattern.size() && pattern[at] != '.')
                    ++at;
                break;
            }
            // Characters beyond the part's width are read but dropped, so "LONGFILENAME.TXT"
            // becomes "LONGFILETXT".
            if (position < part[1]) form[position++] = upper(c);
        }
        if (at < pattern.size() && pattern[at] == '.') ++at;
    }
    return form;
}

bool matches(const fat12::Name& pattern, const fat12::Name& name) {
    for (size_t i = 0; i < fat12::NameBytes; ++i) {
        if (pattern[i] != '?' && pattern[i] != upper(name[i])) return false;
    }
    return true;
}

// Each exclusive kind the entry has must be asked for: a hidden directory is not found by a search
// for directories alone, since its Hidden bit is left over. Ordinary files pass whatever the
// search asks, and bits outside ExclusiveKinds keep nothing out.
bool wanted(uint8_t attributes, uint16_t search) {
    return (attributes & ExclusiveKinds & ~search) == 0;
}

// Writes from AttributeOffset on only, so the slot, generation and next index in front of it
// survive each new result.
void fill_found(uint8_t* record, const SearchEntry& entry) {
    record[AttributeOffset] = entry.attributes;
    store_le16(record + TimeOffset, entry.time);
    store_le16(record + DateOffset, entry.date);
    store_le32(record + SizeOffset, entry.size);
    // Clearing all 13 bytes first removes the tail of a longer previous name. The copy stops at 12
    // bytes, so the last one stays zero and ends the string.
    std::memset(record + NameOffset, 0, NameBytes);
    std::memcpy(record + NameOffset, entry.name.data(), std::min(entry.name.size(), NameBytes - 1));
}

void add_if_matching(std::vector<SearchEntry>& found, const fat12::Name& pattern, uint16_t search,
                     SearchEntry entry) {
    // The test is made on the name the program will see, which for host files is the alias. A name
    // with no directory form is left out.
    const std::optional<fat12::Name> name = fat12::to_directory_name(entry.name);
    if (!name || !matches(pattern, *name) || !wanted(entry.attributes, search)) return;
    found.push_back(std::move(entry));
}

SearchEntry host_entry(const std::string& host, const std::string& name,
                       const struct stat& status) {
    SearchEntry entry;
    entry.name = name;
    detail::host_attributes(host, status, entry.attributes);
    detail::pack_host_time(status.st_mtim.tv_sec, entry.date, entry.time);
    if (!S_ISDIR(status.st_mode)) {
        // A file of 5368709120 bytes is shown as 4294967295; a plain cast would wrap it to
        // 1073741824.
        entry.size = status.st_size > static_cast<off_t>(LargestSize)
                         ? LargestSize
                         : static_cast<uint32_t>(status.st_size);
    }
    return entry;
}

// Files and directories only: pipes, sockets and devices are nothing DOS could open.
bool host_entry_exists(const std::string& host, struct stat& status) {
    // stat follows symbolic links, so a link counts as what it points to and a dangling one is not
    // found.
    return ::stat(host.c_str(), &status) == 0 &&
           (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode));
}

// The host name a name without wildcards finds and the name a search shows for it, where the
// directory's kept listing tells them without listing and aliasing it whole: a name found in
// its own or another case that is a valid 8.3 name and the first of the names equal to it but
// for case shows as itself. Nothing when that cannot be told so; `missing` when nothing can
// be found at all.
struct QuickName {
    // While this is false the other fields say nothing, and the caller must list the whole
    // directory. With `missing` also set, the two names stay empty.
    bool known = false;
    bool missing = false;
    std::string host_name, shown;
};

QuickName quick_name(const std::string& directory, const struct stat& directory_status,
                     const std::string& wanted_name) {
    QuickName quick;
    detail::NameMatch match;
    // The directory itself is read only when the kept listing cannot answer.
    if (!detail::match_in_listing(directory_status, wanted_name, match) &&
        !detail::match_by_reading(directory, wanted_name, match)) {
        return quick;
    }
    if (match.ignoring_case.empty()) {
        // Every alias carries a tilde; without one nothing else can match.
        quick.known = quick.missing = wanted_name.find('~') == std::string::npos;
        return quick;
    }
    const std::string& found = match.exact ? wanted_name : match.ignoring_case;
    // With both "README" and "readme" present and "README" the first, a search for "readme" has an
    // exact match that differs from the first one. Which alias it shows then depends on the full
    // listing, so the answer is left open.
    if (found != match.ignoring_case || !detail::is_short_name(found)) return quick;
    quick.known = true;
    quick.host_name = found;
    quick.shown = detail::upper_case(found);
    return quick;
}

// A name without wildcards finds its file by the long name too, as an open would.
const detail::AliasedName* named_entry(const std::vector<detail::AliasedName>& names,
                                       const std::string& wanted_name) {
    const std::string upper = detail::upper_case(wanted_name);
    // Each kind of match gets its own pass over all names, so an exact name late in the list wins
    // over an earlier one that differs in case, and a host name wins over another file's alias.
    // The pointer returned points into `names` and lives no longer than that vector.
    for (const detail::AliasedName& name : names) {
        if (name.host_name == wanted_name) return &name;
    }
    for (const detail::AliasedName& name : names) {
        if (detail::upper_case(name.host_name) == upper) return &name;
    }
    for (const detail::AliasedName& name : names) {
        if (name.alias == upper) return &name;
    }
    return nullptr;
}

Error collect_host(const detail::DosPath& directory, const std::string& last,
                   const fat12::Name& pattern, uint16_t search, std::vector<SearchEntry>& found) {
    detail::HostPath resolved;
    if (const Error error = detail::resolve_host(directory, resolved); error != Error::None) {
        // What was looked up is the directory part, so its absence is a missing path, not a
        // missing file.
        return error == Error::FileNotFound ? Error::PathNotFound : error;
    }
    struct stat status;
    if (!resolved.exists || detail::status_of(resolved, status) != Error::None ||
        !S_ISDIR(status.st_mode)) {
        return Error::PathNotFound;
    }
    if (search & attr::VolumeLabel) return Error::None; // host drives carry no label
    // Without this, names in the host's root would begin with two slashes.
    const std::string base = resolved.host == "/" ? "" : resolved.host;
    // Only a subdirectory shows "." and ".."; the root of a drive has no components and so gets
    // neither.
    if (!directory.components.empty()) {
        for (const char* dots : {".", ".."}) {
            const std::optional<fat12::Name> dots_name = fat12::to_directory_name(dots);
            if (!dots_name || !matches(pattern, *dots_name)) continue;
            struct stat dots_status {};
            // If the directory cannot be read any more, the zeroed mode skips host_entry below,
            // and the dots are still offered, without its date and time.
            if (::stat(resolved.host.c_str(), &dots_status) != 0) dots_status = {};
            SearchEntry entry;
            entry.name = dots;
            if (dots_status.st_mode != 0) entry = host_entry(resolved.host, dots, dots_status);
            // Replaces what host_entry set, so that a hidden directory's dots need only Directory
            // in the search.
            entry.attributes = attr::Directory;
            add_if_matching(found, pattern, search, entry);
        }
    }
    if (!detail::has_wildcards(last)) {
        const QuickName quick = quick_name(resolved.host, status, last);
        if (quick.missing) return Error::None;
        if (quick.known) {
            const std::string host = base + "/" + quick.host_name;
            struct stat entry_status {};
            // A file that has gone since the listing, or a socket or device, makes an empty
            // result, which find_first turns into NoMoreFiles.
            if (!host_entry_exists(host, entry_status)) return Error::None;
            SearchEntry entry = host_entry(host, quick.shown, entry_status);
            if (wanted(entry.attributes, search)) found.push_back(std::move(entry));
            return Error::None;
        }
    }
    std::vector<detail::AliasedName> names;
    if (const Error error = detail::list_host_directory(resolved.host, names);
        error != Error::None) {
        return error;
    }
    if (!detail::has_wildcards(last)) {
        const detail::AliasedName* name = named_entry(names, last);
        if (name == nullptr) return Error::None;
        const std::string host = base + "/" + name->host_name;
        struct stat entry_status {};
        if (!host_entry_exists(host, entry_status)) return Error::None;
        SearchEntry entry = host_entry(host, name->alias, entry_status);
        // The pattern is not tested here: a search for "longfilename.txt" has the form
        // "LONGFILETXT", which an alias with a tilde would not match although named_entry found
        // the right file.
        if (wanted(entry.attributes, search)) found.push_back(std::move(entry));
        return Error::None;
    }
    // A Linux name may hold '?' or '*': the file named exactly so comes first, so that a search
    // for one file finds that file, and the pattern's other matches follow.
    const auto exact = std::find_if(names.begin(), names.end(), [&](const detail::AliasedName& n) {
        return n.host_name == last;
    });
    if (exact != names.end()) {
        const std::string host = base + "/" + exact->host_name;
        struct stat entry_status {};
        if (host_entry_exists(host, entry_status)) {
            SearchEntry entry = host_entry(host, exact->alias, entry_status);
            if (wanted(entry.attributes, search)) found.push_back(std::move(entry));
        }
    }
    for (auto name = names.begin(); name != names.end(); ++name) {
        // Already handled above; listing it again would show the file twice. With no exact name,
        // `exact` is the end and nothing is skipped.
        if (name == exact) continue;
        const std::string host = base + "/" + name->host_name;
        struct stat entry_status {};
        if (!host_entry_exists(host, entry_status)) continue;
        add_if_matching(found, pattern, search, host_entry(host, name->alias, entry_status));
    }
    return Error::None;
}

Error collect_floppy(const detail::DosPath& directory, const fat12::Name& pattern, uint16_t search,
                     std::vector<SearchEntry>& found) {
    // Sharing ownership keeps the volume alive for this search even if the drive's cache is
    // emptied.
    std::shared_ptr<fat12::Volume> volume;
    if (const Error error = detail::floppy_volume(directory.drive, volume); error != Error::None) {
        return error;
    }
    fat12::DirectoryEntry where;
    if (const Error error = volume->find(directory.components, where); error != Error::None) {
        return error == Error::FileNotFound ? Error::PathNotFound : error;
    }
    if ((where.attributes & attr::Directory) == 0) return Error::PathNotFound;
    // A search with the label bit returns the label or nothing; other bits set beside it add no
    // files or directories. Only the root directory has a label to show.
    if (search & attr::VolumeLabel) {
        const auto& label = volume->volume_label();
        if (directory.components.empty() && label && matches(pattern, label->name)) {
            found.push_back({fat12::to_display_name(label->name), attr::VolumeLabel, label->time,
                             label->date, 0});
        }
        return Error::None;
    }
    std::vector<fat12::DirectoryEntry> entries;
    if (const Error error = volume->list_directory(where.first_cluster, entries);
        error != Error::None) {
        return error;
    }
    for (const fat12::DirectoryEntry& entry : entries) {
        if (!matches(pattern, entry.name) || !wanted(entry.attributes, search)) continue;
        found.push_back({fat12::to_display_name(entry.name), entry.attributes, entry.time,
                         entry.date, entry.size});
    }
    return Error::None;
}

// Expects at least one slot, since slot 0 is the starting choice. Between equally old slots the
// lowest number wins.
size_t take_slot(State& st) {
    size_t chosen = 0;
    for (size_t i = 1; i < st.search_slots.size(); ++i) {
        if (st.search_slots[i].last_used < st.search_slots[chosen].last_used) chosen = i;
    }
    return chosen;
}

} // namespace

Result find_first(const char* search_pattern, uint16_t attributes) {
    if (Error fault; detail::take_fault(Call::FindFirst, fault)) return {fault};
    detail::DosPath parsed;
    if (const Error error = detail::parse_path(search_pattern, parsed); error != Error::None) {
        return {error};
    }
    // A path that names only a root has no last name to search for.
    if (parsed.components.empty()) return {Error::NoMoreFiles};
    const fat12::Name pattern = pattern_form(parsed.components.back());
    detail::DosPath directory = parsed;
    // Only the copy is shortened; collect_host still needs the last name from `parsed`.
    directory.components.pop_back();

    std::vector<SearchEntry> found;
    const Error error =
        detail::is_floppy(parsed.drive)
            ? collect_floppy(directory, pattern, attributes, found)
            : collect_host(directory, parsed.components.back(), pattern, attributes, found);
    if (error != Error::None) return {error};
    // Up to here neither a slot nor the caller's record has been touched, so a search that fails
    // or finds nothing ends no other search.
    if (found.empty()) return {Error::NoMoreFiles};

    State& st = detail::state();
    const size_t slot_number = take_slot(st);
    SearchSlot& slot = st.search_slots[slot_number];
    slot.generation = static_cast<uint16_t>(slot.generation + 1 == 0 ? 1 : slot.generation + 1);
    slot.last_used = ++st.search_clock;
    slot.entries = std::move(found);

    uint8_t* record = st.transfer_address;
    std::memset(record, 0, SearchRecordSize);
    // Drives count from 0 inside and from 1 in the record: A: is stored as 1.
    record[DriveOffset] = static_cast<uint8_t>(parsed.drive + 1);
    std::copy(pattern.begin(), pattern.end(), record + PatternOffset);
    record[SearchAttributesOffset] = static_cast<uint8_t>(attributes);
    store_le16(record + SlotOffset, static_cast<uint16_t>(slot_number));
    store_le16(record + GenerationOffset, slot.generation);
    // Entry 0 is handed out by this call, so find_next starts with entry 1.
    store_le32(record + NextIndexOffset, 1);
    fill_found(record, slot.entries.front());
    return {};
}

Result find_next() {
    State& st = detail::state();
    // The record is taken from the current transfer address, so a program running several searches
    // must set that address to the right record before each call.
    uint8_t* record = st.transfer_address;
    const uint16_t slot_number = load_le16(record + SlotOffset);
    const uint16_t generation = load_le16(record + GenerationOffset);
    const uint32_t next = load_le32(record + NextIndexOffset);
    // The record lies in the program's memory and may hold anything, so the number is checked
    // before it is used as an index.
    if (slot_number >= st.search_slots.size()) return {Error::NoMoreFiles};
    SearchSlot& slot = st.search_slots[slot_number];
    // If a slot's generation has gone from 7 to 8 through reuse, a record still holding 7 stops
    // here. At the end of the entries the record is left as it was, so further calls give the same
    // answer.
    if (generation == 0 || slot.generation != generation || next >= slot.entries.size()) {
        return {Error::NoMoreFiles};
    }
    // Marks the slot as recently used, so a search that is being continued is not the first to
    // lose its slot.
    slot.last_used = ++st.search_clock;
    store_le32(record + NextIndexOffset, next + 1);
    fill_found(record, slot.entries[next]);
    return {};
}

} // namespace dos
