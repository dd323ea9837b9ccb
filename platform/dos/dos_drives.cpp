// The drive table: drive letters onto host directories and floppy bays, canonical names, the
// per-drive services (drive parameter block, device parameters) and what the DOS services
// share (host error mapping, planned faults, file time stamps).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/bytes.h"
#include "platform/dos/dos_internal.h"
#include "platform/fat12/fat12_layout.h"
#include "platform/machine.h"

namespace dos {

namespace {

// The stat follows symbolic links, so a link to a directory passes, and a path that cannot be
// examined counts as no directory.
bool is_directory(const std::string& host) {
    struct stat status {};
    return ::stat(host.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The working directory below a root, in DOS form; empty when it lies elsewhere.
std::string working_directory_below(const std::string& root) {
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer) == nullptr) return "";
    const std::string cwd = buffer;
    std::string rest;
    if (root == "/") {
        // A root of "/" already ends in the separator, so only that one character is cut:
        // "/srv/data" gives "srv\data", and "/" itself gives an empty string.
        rest = cwd.substr(1);
    } else if (cwd.size() > root.size() && cwd.compare(0, root.size(), root) == 0 &&
               cwd[root.size()] == '/') {
        // With root "/home/a", the directory "/home/a/x/y" gives "x\y". The separator check keeps
        // "/home/ab" from passing as a folder below it, and the root itself takes the empty
        // branch.
        rest = cwd.substr(root.size() + 1);
    } else {
        return "";
    }
    std::replace(rest.begin(), rest.end(), '/', '\\');
    return rest;
}

// Device type byte of the get device parameters block, per bay drive type.
uint8_t device_type_of(pc::DriveType type) {
    switch (type) {
    case pc::DriveType::Kb360:
        return 0;
    case pc::DriveType::Mb12:
        return 1;
    case pc::DriveType::Kb720:
        return 2;
    case pc::DriveType::Mb144:
        return 7;
    case pc::DriveType::Mb288:
        return 9;
    case pc::DriveType::None:
        break;
    }
    return 0;
}

// Parameters of the largest format of each drive kind, for the device parameters block.
struct DriveFormat {
    uint16_t cylinders;
    uint8_t sectors_per_cluster;
    uint16_t root_entries;
    uint16_t total_sectors;
    uint8_t media_descriptor;
    uint16_t sectors_per_fat;
    uint16_t sectors_per_track;
};

// In each row total_sectors is cylinders times two heads times sectors_per_track, for instance 80
// * 2 * 15 = 2400. The three must change together, because get_device_parameters reports all of
// them with a fixed head count of 2.
DriveFormat format_of(pc::DriveType type) {
    switch (type) {
    case pc::DriveType::Kb360:
        return {40, 2, 112, 720, 0xFD, 2, 9};
    case pc::DriveType::Mb12:
        return {80, 1, 224, 2400, 0xF9, 7, 15};
    case pc::DriveType::Kb720:
        return {80, 2, 112, 1440, 0xF9, 3, 9};
    case pc::DriveType::Mb288:
        return {80, 2, 240, 5760, 0xF0, 9, 36};
    case pc::DriveType::Mb144:
    case pc::DriveType::None:
        break;
    }
    return {80, 1, 224, 2880, 0xF0, 9, 18};
}

// Offsets in the get device parameters block.
constexpr size_t DeviceTypeOffset = 1;
constexpr size_t DeviceAttributesOffset = 2;
constexpr size_t CylindersOffset = 4;
constexpr size_t BpbOffset = 7;
constexpr uint8_t FixedDiskDeviceType = 5;
constexpr uint16_t NonRemovable = 0x0001;
constexpr size_t DeviceParametersBytes = 32;

} // namespace

State::State() {
    // Zero is a valid descriptor, so -1 marks a drive without a confined root; is_confined and the
    // destructor both test for >= 0.
    confined_roots.fill(-1);
    host_roots[DefaultDrive] = "/";
    current_directories[DefaultDrive] = working_directory_below("/");
    // These low handles are devices from the start. allocate_handle begins its search at
    // FirstFileHandle, so no opened file ever takes one of them.
    for (uint16_t handle = 0; handle < FirstFileHandle; ++handle) {
        files[handle].kind = FileKind::Device;
    }
}

State::~State() {
    // What is still queued goes to the files before they are closed.
    write_behind.reset();
    for (OpenFile& file : files) {
        if (file.kind == FileKind::Host && file.fd >= 0) ::close(file.fd);
    }
    for (int root : confined_roots) {
        if (root >= 0) ::close(root);
    }
}

namespace {

bool map_drive_as(char letter, const std::string& host_directory, bool confined) {
    // toupper is defined only for unsigned char values and EOF, so a negative char has to be cast
    // first.
    const auto drive_letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    // A and B are refused here. Letters from C on become indexes, so 'c' and 'C' both give drive
    // 2.
    if (drive_letter < 'C' || drive_letter > 'Z') return false;
    const auto drive = static_cast<size_t>(drive_letter - 'A');
    State& st = detail::state();
    if (st.confined_roots[drive] >= 0) ::close(st.confined_roots[drive]);
    st.confined_roots[drive] = -1;
    // Remembered folders, the null and behind flags and the unnamed files belong to the previous
    // mapping and must not carry over to the new one.
    for (ConfinedFolder& kept : st.confined_folders) {
        if (kept.drive == drive) kept = {};
    }
    st.null_drives[drive] = false;
    st.behind_drives[drive] = false;
    detail::forget_unnamed_files(static_cast<uint8_t>(drive));
    // An empty directory unmaps the drive and counts as success; drive_exists takes an empty root
    // as no drive.
    if (host_directory.empty()) {
        st.host_roots[drive].clear();
        st.current_directories[drive].clear();
        return true;
    }
    char resolved[PATH_MAX];
    // realpath gives an absolute path free of links, the form getcwd also reports, so
    // working_directory_below can compare the two as plain text.
    if (::realpath(host_directory.c_str(), resolved) == nullptr || !is_directory(resolved)) {
        return false;
    }
    if (confined) {
        // O_PATH gives a descriptor that cannot read the directory but can anchor the *at calls.
        // It stays open as long as the mapping, and its presence is what makes the drive confined.
        const int root = ::open(resolved, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root < 0) return false;
        st.confined_roots[drive] = root;
    }
    st.host_roots[drive] = resolved;
    // A confined drive starts at its own root, wherever the process happens to be working.
    st.current_directories[drive] = confined ? "" : working_directory_below(resolved);
    return true;
}

} // namespace

bool map_drive(char letter, const std::string& host_directory) {
    return map_drive_as(letter, host_directory, false);
}

bool map_confined_drive(char letter, const std::string& host_directory) {
    return map_drive_as(letter, host_directory, true);
}

int64_t host_time_of(uint16_t date, uint16_t time) {
    return detail::unpack_to_host_time(date, time);
}

int last_host_error() {
    return detail::state().last_host_error;
}

// Answers only if the latest recorded host error was the one mapped to this DOS error. After
// ENOSPC became DiskFull, asking about DiskFull gives ENOSPC and asking about AccessDenied gives
// 0.
int host_error_behind(Error error) {
    const State& st = detail::state();
    return error != Error::None && st.last_host_error_gave == error ? st.last_host_error : 0;
}

// One plan is held at a time, so a new call replaces the last. An nth of 1 fails the next matching
// call, 3 lets two pass first, and 0 plans nothing.
void fail_call(Call call, uint32_t nth, Error error) {
    State& st = detail::state();
    st.fault_call = call;
    st.fault_countdown = nth;
    st.fault_error = error;
}

// Builds the name from the parsed path alone, without checking that a file is there. The caller's
// buffer must hold TrueNameSize bytes, and it is left untouched on failure.
Result true_name(const char* path, char* result) {
    detail::DosPath parsed;
    if (const Error error = detail::parse_path(path, parsed); error != Error::None) return {error};
    std::string canonical = std::string(1, static_cast<char>('A' + parsed.drive)) + ":\\";
    for (size_t i = 0; i < parsed.components.size(); ++i) {
        // The root part already ends in a backslash, so separators go only between components, and
        // a path without components stays "C:\".
        if (i > 0) canonical += '\\';
        canonical += detail::upper_case(detail::trim_dos_blanks(parsed.components[i]));
    }
    // A length equal to TrueNameSize is too long as well, since the terminator needs a byte.
    if (canonical.size() >= TrueNameSize) return {Error::PathNotFound};
    std::memcpy(result, canonical.c_str(), canonical.size() + 1);
    return {};
}

Result drive_parameter_block(uint8_t drive) {
    State& st = detail::state();
    // Drive 0 means the current drive and 1 means A, which is index 0.
    const uint8_t index = drive == 0 ? st.current_drive : static_cast<uint8_t>(drive - 1);
    if (index >= DriveCount || !detail::drive_exists(index)) return {Error::InvalidDrive};
    if (!detail::is_floppy(index)) return {};
    // The disk is read again at the next file access, not now: the programs asking have just
    // written it through the BIOS and count on their own requests alone reaching the disk.
    detail::drop_floppy_cache(index);
    if (!pc::current().bays[index].medium) return {Error::NotReady};
    return {};
}

Result get_device_parameters(uint8_t drive, uint8_t* block) {
    State& st = detail::state();
    const uint8_t index = drive == 0 ? st.current_drive : static_cast<uint8_t>(drive - 1);
    if (index >= DriveCount || !detail::drive_exists(index)) return {Error::InvalidDrive};
    // Cleared first because a fixed disk fills in only its type and attributes; the rest of its
    // block must read as zero.
    std::memset(block, 0, DeviceParametersBytes);
    if (!detail::is_floppy(index)) {
        block[DeviceTypeOffset] = FixedDiskDeviceType;
        store_le16(block + DeviceAttributesOffset, NonRemovable);
        return {};
    }
    const pc::DriveType type = pc::current().bays[index].type;
    if (type == pc::DriveType::None) return {Error::InvalidDrive};
    // The answer depends on the kind of drive alone, so an empty bay gets a full block too,
    // whereas drive_parameter_block reports NotReady.
    const DriveFormat format = format_of(type);
    block[DeviceTypeOffset] = device_type_of(type);
    store_le16(block + CylindersOffset, format.cylinders);
    uint8_t* bpb = block + BpbOffset;
    store_le16(bpb + fat12::bpb::BytesPerSector, static_cast<uint16_t>(fat12::SectorBytes));
    bpb[fat12::bpb::SectorsPerCluster] = format.sectors_per_cluster;
    store_le16(bpb + fat12::bpb::ReservedSectors, 1);
    bpb[fat12::bpb::FatCount] = 2;
    store_le16(bpb + fat12::bpb::RootEntries, format.root_entries);
    store_le16(bpb + fat12::bpb::TotalSectors, format.total_sectors);
    bpb[fat12::bpb::MediaDescriptor] = format.media_descriptor;
    store_le16(bpb + fat12::bpb::SectorsPerFat, format.sectors_per_fat);
    store_le16(bpb + fat12::bpb::SectorsPerTrack, format.sectors_per_track);
    store_le16(bpb + fat12::bpb::Heads, 2);
    return {};
}

namespace detail {

State& state() {
    return pc::current().dos();
}

bool is_confined(uint8_t drive) {
    return drive < DriveCount && state().confined_roots[drive] >= 0;
}

bool drive_exists(uint8_t drive) {
    if (drive >= DriveCount) return false;
    // Floppy and null drives have no need of a host root, so they are accepted before the root is
    // looked at.
    if (is_floppy(drive) || is_null(drive)) return true;
    return !state().host_roots[drive].empty();
}

// Error::None is a valid partner: write uses it to keep the host's reason for a short count that
// DOS sees as success.
void note_host_error(int error_number, Error gave) {
    state().last_host_error = error_number;
    state().last_host_error_gave = gave;
}

// Besides mapping, this records the errno. The create service depends on that: EOPNOTSUPP maps
// only to GeneralFailure, so it reads the recorded number to decide on falling back to named
// files.
Error error_from_errno(int error_number) {
    const Error gave = dos_error_of_errno(error_number);
    note_host_error(error_number, gave);
    return gave;
}

Error dos_error_of_errno(int error_number) {
    switch (error_number) {
    case ENOENT:
        return Error::FileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        return Error::PathNotFound;
    case EMFILE:
    case ENFILE:
        return Error::TooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ETXTBSY:
    case ENOTEMPTY:
        return Error::AccessDenied;
    case EROFS:
        return Error::WriteProtected;
    case EBADF:
        return Error::InvalidHandle;
    case ENOMEM:
        return Error::InsufficientMemory;
    case EEXIST:
        // Kept apart from AccessDenied because create_unique tries another name on FileExists;
        // make_directory turns it into AccessDenied itself.
        return Error::FileExists;
    case ENOSPC:
    case EDQUOT:
        return Error::DiskFull;
    case EINVAL:
        return Error::InvalidAccess;
    default:
        return Error::GeneralFailure;
    }
}

// Only matching calls count down. With a countdown of 2 for Call::Write, an open changes nothing,
// the first write leaves 1, and the second reaches 0 and fails. Zero also means no plan, so a
// fault strikes once.
bool take_fault(Call call, Error& error) {
    State& st = state();
    if (st.fault_countdown == 0) return false;
    if (st.fault_call != Call::Any && st.fault_call != call) return false;
    if (--st.fault_countdown != 0) return false;
    error = st.fault_error;
    return true;
}

void pack_host_time(int64_t seconds_since_epoch, uint16_t& date, uint16_t& time) {
    const auto host_time = static_cast<time_t>(seconds_since_epoch);
    std::tm local{};
    using namespace fat12::stamp;
    constexpr int TmYearBase = 1900;
    // The null test comes first, so the year is read only after a successful conversion. Times
    // that cannot be converted get the earliest stamp, like those before EpochYear.
    if (::localtime_r(&host_time, &local) == nullptr || local.tm_year + TmYearBase < EpochYear) {
        date = pack_date(EpochYear, 1, 1);
        time = 0;
        return;
    }
    if (local.tm_year + TmYearBase > LastYear) {
        date = pack_date(LastYear, 12, 31);
        // FAT times count seconds in steps of two, so 58 is the last second a stamp can hold.
        time = pack_time(23, 59, 58);
        return;
    }
    date = pack_date(static_cast<unsigned>(local.tm_year + TmYearBase),
                     static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday));
    time = pack_time(static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min),
                     static_cast<unsigned>(local.tm_sec));
}

static int64_t convert_local_time(uint16_t date, uint16_t time);

int64_t unpack_to_host_time(uint16_t date, uint16_t time) {
    // Files restored together mostly share their stamps, and each conversion looks at the
    // host's zone file again: the last one is kept, for the zone it was made in.
    struct Converted {
        // Without this flag, a first request for date 0 and time 0 with TZ set but empty would
        // match the initial values and return 0 unconverted.
        bool valid = false;
        uint16_t date = 0, time = 0;
        std::string zone;
        int64_t seconds = 0;
    };
    static Converted last;
    const char* zone_variable = std::getenv("TZ");
    // An unset TZ and an empty one can mean different zones. A lone NUL character stands for
    // unset, as no environment value can contain one.
    const std::string zone = zone_variable == nullptr ? std::string(1, '\0') : zone_variable;
    if (last.valid && last.date == date && last.time == time && last.zone == zone)
        return last.seconds;
    last = {true, date, time, zone, convert_local_time(date, time)};
    return last.seconds;
}

static int64_t convert_local_time(uint16_t date, uint16_t time) {
    std::tm local = fat12::stamp::civil_of(date, time);
    // mktime reads the fields as local time, which is why the kept result is tied to its zone. It
    // may also adjust the fields, so it needs a modifiable copy.
    return static_cast<int64_t>(std::mktime(&local));
}

} // namespace detail

} // namespace dos
