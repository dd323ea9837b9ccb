// The drive table: drive letters onto host directories and floppy bays, DOS paths onto host
// paths (with case-insensitive retry and 8.3 aliases), canonical names, and the per-drive
// services (drive parameter block, device parameters).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include "platform/bytes.h"
#include "platform/dos_internal.h"
#include "platform/machine.h"

namespace dos {

namespace {

constexpr size_t ShortBaseLength = 8;
constexpr size_t ShortExtensionLength = 3;
// Six characters leave room for a tilde and one digit in an eight-character base; make_alias cuts
// the basis further once the number needs more digits.
constexpr size_t AliasBasisLength = 6;
constexpr size_t HostNameLimit = 255;

// Letters and digits are tested as plain ASCII, independent of locale. Bytes from 0x80 up are
// refused, so a name with accented letters gets an alias.
bool is_short_name_char(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= 'a' && c <= 'z') return true;
    if (c >= '0' && c <= '9') return true;
    // strchr also matches the terminating zero of its list, hence the extra test that keeps a zero
    // byte out.
    return std::strchr("!#$%&'()-@^_`{}~", c) != nullptr && c != 0;
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper_case(std::string text) {
    for (char& c : text) c = upper(c);
    return text;
}

// Only ASCII letters fold; all other bytes must match exactly.
bool equal_ignoring_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (upper(a[i]) != upper(b[i])) return false;
    }
    return true;
}

// A host name that is already a valid 8.3 name once upper-cased.
bool is_short_name(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    const size_t dot = name.find('.');
    if (dot != std::string::npos && name.find('.', dot + 1) != std::string::npos) return false;
    // Without a dot, substr up to npos takes the whole name as the base.
    const std::string base = name.substr(0, dot);
    const std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
    // A name with a leading dot, such as ".profile", has an empty base and so needs an alias.
    if (base.empty() || base.size() > ShortBaseLength) return false;
    if (dot != std::string::npos && extension.empty()) return false;
    if (extension.size() > ShortExtensionLength) return false;
    for (char c : name) {
        if (c != '.' && !is_short_name_char(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// The limit counts characters kept, not read: blanks and dots are dropped first, so "my file" cut
// to 6 gives "MYFIL" plus "E". Each other unusable byte becomes one underscore, so a two-byte
// UTF-8 letter yields two.
std::string short_name_part(const std::string& text, size_t limit) {
    std::string part;
    for (char c : text) {
        if (part.size() == limit) break;
        if (c == ' ' || c == '.') continue;
        part += is_short_name_char(static_cast<unsigned char>(c)) ? upper(c) : '_';
    }
    return part;
}

// "BASIS~N.EXT", N counting up from 1 until the alias is not taken.
std::string make_alias(const std::string& name, const std::set<std::string>& taken) {
    // The last dot starts the extension, but a dot in first place does not: ".bashrc" has no
    // extension and becomes "BASHRC~1".
    const size_t dot = name.rfind('.');
    const bool has_extension = dot != std::string::npos && dot > 0;
    std::string basis = short_name_part(has_extension ? name.substr(0, dot) : name, AliasBasisLength);
    // Names made only of blanks and dots leave nothing; "..." becomes "_~1".
    if (basis.empty()) basis = "_";
    const std::string extension =
        has_extension ? short_name_part(name.substr(dot + 1), ShortExtensionLength) : "";
    for (unsigned number = 1;; ++number) {
        const std::string tail = "~" + std::to_string(number);
        // The basis shrinks as the number grows, which keeps the base within eight characters:
        // "LONGFILENAME.TEXT" gives "LONGFI~1.TEX", and at number 10 "LONGF~10.TEX".
        std::string alias = basis.substr(0, ShortBaseLength - tail.size()) + tail;
        if (!extension.empty()) alias += "." + extension;
        if (taken.count(alias) == 0) return alias;
    }
}

// The host root "/" already ends in a slash and must not get a second one.
std::string join_host(const std::string& directory, const std::string& name) {
    if (!directory.empty() && directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

bool is_directory(const std::string& host) {
    // stat follows symbolic links, so a link to a directory can serve as a directory on a DOS
    // path.
    struct stat status {};
    return ::stat(host.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool exists(const std::string& host) {
    struct stat status {};
    // lstat looks at the entry itself, so a link whose target is gone still counts as a taken
    // name.
    return ::lstat(host.c_str(), &status) == 0;
}

// Blanks before the extension and at the end are not part of a DOS name; neither is a
// trailing dot.
std::string trim_dos_blanks(std::string component) {
    while (!component.empty() && component.back() == ' ') component.pop_back();
    // These two must leave before the trailing dots are stripped, or ".." would shrink to "." and
    // no longer climb.
    if (component == "." || component == "..") return component;
    const size_t dot = component.rfind('.');
    if (dot != std::string::npos) {
        size_t start = dot;
        while (start > 0 && component[start - 1] == ' ') --start;
        // For "FILE  .TXT" the dot is at 6 and start stops at 4, so two blanks go and "FILE.TXT"
        // remains.
        component.erase(start, dot - start);
    }
    while (component.size() > 1 && component.back() == '.') component.pop_back();
    // A component of blanks alone comes back empty, which parse_path refuses. One of three or more
    // dots shrinks to ".", which parse_path skips.
    return component;
}

// Wildcards pass here because a search pattern is parsed as a path too; find_in_directory keeps
// them from naming a host file.
bool is_valid_component(const std::string& component) {
    if (component.size() > HostNameLimit) return false;
    for (unsigned char c : component) {
        if (c < 0x20 || std::strchr("\"<>|:", c) != nullptr) return false;
    }
    return true;
}

// Both slashes separate. Leading, trailing and doubled separators give empty parts, which
// parse_path skips, and an empty text gives one empty part.
std::vector<std::string> split_dos(const std::string& text) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
        if (c == '\\' || c == '/') {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    parts.push_back(part);
    return parts;
}

// The working directory below a root, in DOS form; empty when it lies elsewhere.
std::string working_directory_below(const std::string& root) {
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer) == nullptr) return "";
    const std::string cwd = buffer;
    std::string rest;
    // The host root needs its own case: the general test expects a slash after the root's text,
    // but here the root is that slash.
    if (root == "/") {
        rest = cwd.substr(1);
    } else if (cwd.size() > root.size() && cwd.compare(0, root.size(), root) == 0 &&
               cwd[root.size()] == '/') {
        // The slash required after the root keeps "/home/ab" from counting as below "/home/a".
        rest = cwd.substr(root.size() + 1);
    } else {
        // A working directory equal to the root also ends here, since an empty string stands for
        // the drive's root directory.
        return "";
    }
    std::replace(rest.begin(), rest.end(), '/', '\\');
    return rest;
}

// Device type byte of the get device parameters block, per bay drive type.
uint8_t device_type_of(pc::DriveType type) {
    switch (type) {
        case pc::DriveType::Kb360: return 0;
        case pc::DriveType::Mb12: return 1;
        case pc::DriveType::Kb720: return 2;
        case pc::DriveType::Mb144: return 7;
        case pc::DriveType::Mb288: return 9;
        // get_device_parameters turns a bay without a drive away before asking, so the zero below
        // is not reported for one.
        case pc::DriveType::None: break;
    }
    return 0;
}

// Parameters of the largest format of each drive kind, for the device parameters block.
struct DriveFormat {
    uint16_t cylinders;
    uint8_t sectors_per_cluster;
    uint16_t root_entries;
    // Cylinders times two heads times sectors per track, for example 80 * 2 * 18 = 2880.
    uint16_t total_sectors;
    uint8_t media_descriptor;
    uint16_t sectors_per_fat;
    uint16_t sectors_per_track;
};

DriveFormat format_of(pc::DriveType type) {
    switch (type) {
        case pc::DriveType::Kb360: return {40, 2, 112, 720, 0xFD, 2, 9};
        case pc::DriveType::Mb12: return {80, 1, 224, 2400, 0xF9, 7, 15};
        case pc::DriveType::Kb720: return {80, 2, 112, 1440, 0xF9, 3, 9};
        case pc::DriveType::Mb288: return {80, 2, 240, 5760, 0xF0, 9, 36};
        case pc::DriveType::Mb144:
        case pc::DriveType::None: break;
    }
    return {80, 1, 224, 2880, 0xF0, 9, 18};
}

// Offsets in the get device parameters block.
constexpr size_t DeviceTypeOffset = 1;
constexpr size_t DeviceAttributesOffset = 2;
constexpr size_t CylindersOffset = 4;
// The BIOS parameter block starts here; get_device_parameters writes its fields at offsets
// relative to this byte.
constexpr size_t BpbOffset = 7;
constexpr uint8_t FixedDiskDeviceType = 5;
constexpr uint16_t NonRemovable = 0x0001;
// The caller's block must hold at least this many bytes, as all of them are cleared. The last
// field written, the head count, ends at byte 23.
constexpr size_t DeviceParametersBytes = 32;

}  // namespace

State::State() {
    host_roots[DefaultDrive] = "/";
    // Starting in the host's working directory lets a relative DOS path name the same file as a
    // relative host path.
    current_directories[DefaultDrive] = working_directory_below("/");
    for (uint16_t handle = 0; handle < FirstFileHandle; ++handle) {
        files[handle].kind = FileKind::Device;
    }
}

State::~State() {
    for (OpenFile& file : files) {
        // Only host files with an open descriptor are closed here; other kinds are left alone.
        if (file.kind == FileKind::Host && file.fd >= 0) ::close(file.fd);
    }
}

bool map_drive(char letter, const std::string& host_directory) {
    const char drive_letter = upper(letter);
    // A: and B: belong to the floppy bays and cannot be mapped.
    if (drive_letter < 'C' || drive_letter > 'Z') return false;
    const auto drive = static_cast<size_t>(drive_letter - 'A');
    State& st = detail::state();
    // An empty directory unmaps the drive: drive_exists takes an empty root to mean that there is
    // no such drive.
    if (host_directory.empty()) {
        st.host_roots[drive].clear();
        st.current_directories[drive].clear();
        return true;
    }
    char resolved[PATH_MAX];
    // realpath makes the root absolute and free of links, as getcwd reports its path, so
    // working_directory_below can compare the two as text. On failure the old mapping stays.
    if (::realpath(host_directory.c_str(), resolved) == nullptr || !is_directory(resolved)) {
        return false;
    }
    st.host_roots[drive] = resolved;
    st.current_directories[drive] = working_directory_below(resolved);
    return true;
}

// Plans one failure, replacing any earlier plan. With nth 1 the next matching call fails; 0
// cancels the plan. take_fault does the counting.
void fail_call(Call call, uint32_t nth, Error error) {
    State& st = detail::state();
    st.fault_call = call;
    st.fault_countdown = nth;
    st.fault_error = error;
}

Result true_name(const char* path, char* result) {
    detail::DosPath parsed;
    // Only the text is worked on, so the file need not exist: "c:\docs\..\a.txt" gives "C:\A.TXT".
    // Aliases are not expanded to host names.
    if (const Error error = detail::parse_path(path, parsed); error != Error::None) return {error};
    std::string canonical = std::string(1, static_cast<char>('A' + parsed.drive)) + ":\\";
    for (size_t i = 0; i < parsed.components.size(); ++i) {
        if (i > 0) canonical += '\\';
        canonical += upper_case(parsed.components[i]);
    }
    // Equality is refused as well, because the terminating zero needs a byte. The result buffer is
    // written only on success.
    if (canonical.size() >= TrueNameSize) return {Error::PathNotFound};
    std::memcpy(result, canonical.c_str(), canonical.size() + 1);
    return {};
}

Result drive_parameter_block(uint8_t drive) {
    State& st = detail::state();
    // Drive numbers here are 0 for the current drive and 1 for A:, while the drive table counts A:
    // as 0.
    const uint8_t index = drive == 0 ? st.current_drive : static_cast<uint8_t>(drive - 1);
    if (index >= DriveCount || !detail::drive_exists(index)) return {Error::InvalidDrive};
    if (!detail::is_floppy(index)) return {};
    // The disk is read again at the next file access, not now: the programs asking have just
    // written it through the BIOS and count on their own requests alone reaching the disk.
    detail::drop_floppy_cache(index);
    // Tested after the cache is dropped, so an empty bay also loses its old view of a disk.
    if (!pc::current().bays[index].medium) return {Error::NotReady};
    return {};
}

Result get_device_parameters(uint8_t drive, uint8_t* block) {
    State& st = detail::state();
    const uint8_t index = drive == 0 ? st.current_drive : static_cast<uint8_t>(drive - 1);
    if (index >= DriveCount || !detail::drive_exists(index)) return {Error::InvalidDrive};
    // Clearing first leaves every field not set below at zero, including the removable attribute
    // of a floppy and the cylinders of a fixed disk.
    std::memset(block, 0, DeviceParametersBytes);
    if (!detail::is_floppy(index)) {
        block[DeviceTypeOffset] = FixedDiskDeviceType;
        store_le16(block + DeviceAttributesOffset, NonRemovable);
        return {};
    }
    // The answer describes the drive, not the disk in it, so an empty bay still gets its
    // parameters.
    const pc::DriveType type = pc::current().bays[index].type;
    if (type == pc::DriveType::None) return {Error::InvalidDrive};
    const DriveFormat format = format_of(type);
    block[DeviceTypeOffset] = device_type_of(type);
    store_le16(block + CylindersOffset, format.cylinders);
    uint8_t* bpb = block + BpbOffset;
    store_le16(bpb + 0, static_cast<uint16_t>(fat12::SectorBytes));
    bpb[2] = format.sectors_per_cluster;
    store_le16(bpb + 3, 1);  // reserved sectors
    bpb[5] = 2;              // FATs
    store_le16(bpb + 6, format.root_entries);
    store_le16(bpb + 8, format.total_sectors);
    bpb[10] = format.media_descriptor;
    store_le16(bpb + 11, format.sectors_per_fat);
    store_le16(bpb + 13, format.sectors_per_track);
    store_le16(bpb + 15, 2);  // heads
    return {};
}

namespace detail {

// Looked up through the current machine on each call, so every machine has its own drive table,
// handles and planned fault.
State& state() { return pc::current().dos(); }

bool drive_exists(uint8_t drive) {
    if (drive >= DriveCount) return false;
    // A floppy letter exists even with an empty bay; a missing disk is reported later, as
    // NotReady.
    if (is_floppy(drive)) return true;
    return !state().host_roots[drive].empty();
}

bool has_wildcards(const std::string& component) {
    return component.find_first_of("*?") != std::string::npos;
}

Error parse_path(const char* path, DosPath& parsed) {
    if (path == nullptr || *path == 0) return Error::PathNotFound;
    State& st = state();
    const char* rest = path;
    // The current drive applies unless a letter and colon come first. The drive is set even when
    // parsing then fails.
    parsed.drive = st.current_drive;
    if (std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':') {
        parsed.drive = static_cast<uint8_t>(upper(rest[0]) - 'A');
        rest += 2;
    }
    if (!drive_exists(parsed.drive)) return Error::PathNotFound;
    parsed.components.clear();
    // Without a leading slash the path continues from that drive's own current directory: with
    // "WORK" current on D:, "D:SUB\X" becomes WORK, SUB, X, and a bare "D:" becomes WORK.
    if (*rest != '\\' && *rest != '/') {
        const std::string& current = st.current_directories[parsed.drive];
        if (!current.empty()) parsed.components = split_dos(current);
    }
    for (const std::string& raw : split_dos(rest)) {
        if (raw.empty()) continue;
        const std::string component = trim_dos_blanks(raw);
        if (component.empty() || !is_valid_component(component)) return Error::PathNotFound;
        if (component == ".") continue;
        if (component == "..") {
            // At the root ".." has nothing to remove and stays there, so the components cannot
            // climb above the drive's root.
            if (!parsed.components.empty()) parsed.components.pop_back();
            continue;
        }
        parsed.components.push_back(component);
    }
    return Error::None;
}

Error list_host_directory(const std::string& host_directory, std::vector<AliasedName>& names) {
    names.clear();
    DIR* directory = ::opendir(host_directory.c_str());
    if (directory == nullptr) {
        // A missing directory is PathNotFound here, whereas error_from_errno would map ENOENT to
        // FileNotFound.
        return errno == ENOENT || errno == ENOTDIR ? Error::PathNotFound : error_from_errno(errno);
    }
    std::vector<std::string> host_names;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") host_names.push_back(name);
    }
    ::closedir(directory);
    // readdir promises no order. Sorting makes alias numbers repeatable for the same set of names,
    // though adding or removing a file can shift them.
    std::sort(host_names.begin(), host_names.end());
    // Names that are 8.3 already keep their own; the others get aliases that avoid them.
    std::set<std::string> taken;
    std::vector<bool> needs_alias(host_names.size(), true);
    for (size_t i = 0; i < host_names.size(); ++i) {
        if (!is_short_name(host_names[i])) continue;
        // Two names that differ only in case cannot share one alias: "README" sorts first and
        // keeps its name, and "readme" then becomes "README~1".
        if (taken.insert(upper_case(host_names[i])).second) needs_alias[i] = false;
    }
    names.reserve(host_names.size());
    for (size_t i = 0; i < host_names.size(); ++i) {
        std::string alias = upper_case(host_names[i]);
        if (needs_alias[i]) {
            alias = make_alias(host_names[i], taken);
            // Each new alias is recorded at once so that the next long name with the same basis
            // counts on to the next number.
            taken.insert(alias);
        }
        names.push_back({host_names[i], alias});
    }
    return Error::None;
}

// The host name in a directory that a DOS component names; empty when there is none.
static std::string find_in_directory(const std::string& directory, const std::string& component) {
    if (has_wildcards(component)) return "";
    // The exact name is tried first, which avoids listing and sorting the directory in the common
    // case.
    if (exists(join_host(directory, component))) return component;
    std::vector<AliasedName> names;
    if (list_host_directory(directory, names) != Error::None) return "";
    // All real names are compared before any alias, so an alias cannot hide a host file.
    for (const AliasedName& name : names) {
        if (equal_ignoring_case(name.host_name, component)) return name.host_name;
    }
    for (const AliasedName& name : names) {
        if (equal_ignoring_case(name.alias, component)) return name.host_name;
    }
    return "";
}

Error resolve_host(const DosPath& path, HostPath& resolved) {
    // The drive must have a mapped root. A path without components resolves to that root and
    // counts as existing.
    std::string current = state().host_roots[path.drive];
    for (size_t i = 0; i < path.components.size(); ++i) {
        const bool last = i + 1 == path.components.size();
        const std::string name = find_in_directory(current, path.components[i]);
        if (name.empty()) {
            if (!last || has_wildcards(path.components[i])) {
                return last ? Error::FileNotFound : Error::PathNotFound;
            }
            // A missing last name is kept as given for a caller that creates it: with "/data/docs"
            // present, "\DOCS\New.txt" on root "/data" gives "/data/docs/New.txt".
            resolved.host = join_host(current, path.components[i]);
            resolved.exists = false;
            return Error::None;
        }
        current = join_host(current, name);
        // A plain file in the middle of a path is reported like a missing directory.
        if (!last && !is_directory(current)) return Error::PathNotFound;
    }
    resolved.host = current;
    resolved.exists = true;
    return Error::None;
}

Error error_from_errno(int error_number) {
    switch (error_number) {
        case ENOENT: return Error::FileNotFound;
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP: return Error::PathNotFound;
        case EMFILE:
        case ENFILE: return Error::TooManyOpenFiles;
        case EACCES:
        case EPERM:
        case EISDIR:
        case ETXTBSY:
        case ENOTEMPTY: return Error::AccessDenied;
        case EROFS: return Error::WriteProtected;
        case EBADF: return Error::InvalidHandle;
        case ENOMEM: return Error::InsufficientMemory;
        case EEXIST: return Error::FileExists;
        case ENOSPC:
        case EDQUOT: return Error::DiskFull;
        case EINVAL: return Error::InvalidAccess;
        default: return Error::GeneralFailure;
    }
}

bool take_fault(Call call, Error& error) {
    State& st = state();
    if (st.fault_countdown == 0) return false;
    // Calls of another kind pass without using up the countdown.
    if (st.fault_call != Call::Any && st.fault_call != call) return false;
    // With a count of 3 two matching calls pass and the third fails. The count is then zero, so
    // the plan fires only once.
    if (--st.fault_countdown != 0) return false;
    error = st.fault_error;
    return true;
}

void pack_host_time(int64_t seconds_since_epoch, uint16_t& date, uint16_t& time) {
    const auto host_time = static_cast<time_t>(seconds_since_epoch);
    std::tm local {};
    // tm_year counts from 1900, so 80 is 1980, the first year the packed form can hold. Earlier or
    // unconvertible times become its first day.
    if (::localtime_r(&host_time, &local) == nullptr || local.tm_year < 80) {
        date = (1 << 5) | 1;  // 1 January 1980
        time = 0;
        return;
    }
    // The year field has seven bits, so 1980 + 127 = 2107 is the last year; later times become its
    // final moment, 23:59:58.
    if (local.tm_year > 207) {
        date = static_cast<uint16_t>((127 << 9) | (12 << 5) | 31);
        time = static_cast<uint16_t>((23 << 11) | (59 << 5) | 29);
        return;
    }
    // Year, month and day take 7, 4 and 5 bits: 15 March 2024 packs as 44 << 9 | 3 << 5 | 15 =
    // 0x586F.
    date = static_cast<uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
    // Seconds are stored halved to fit five bits, so an odd second is lost: 13:45:31 comes back as
    // 13:45:30.
    time = static_cast<uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
}

int64_t unpack_to_host_time(uint16_t date, uint16_t time) {
    std::tm local {};
    local.tm_year = 80 + (date >> 9);
    // Fields out of range are left to mktime, which normalizes them: a zero date means month -1
    // and day 0 of 1980, which is 30 November 1979.
    local.tm_mon = ((date >> 5) & 0x0F) - 1;
    local.tm_mday = date & 0x1F;
    local.tm_hour = time >> 11;
    local.tm_min = (time >> 5) & 0x3F;
    local.tm_sec = (time & 0x1F) * 2;
    // A negative value makes mktime work out whether daylight saving time applied, as the packed
    // form does not record it.
    local.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&local));
}

}  // namespace detail

}  // namespace dos
