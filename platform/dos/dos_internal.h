#pragma once
// What the DOS service files share: the state of the current machine, path translation from
// DOS paths to host files or floppy directory entries, and host error mapping.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/dos/dos_state.h"
#include "platform/dos/host_fd.h"
#include "platform/fat12/fat12_reader.h"

namespace dos::detail {

State& state();

// A DOS path made absolute: drive (0 = A:) and the components below its root, with '.' and
// '..' applied and the blanks DOS ignores (before the dot, at the end) removed.
struct DosPath {
    uint8_t drive = DefaultDrive;
    std::vector<std::string> components;
};

// PathNotFound for an empty path or a drive that does not exist.
Error parse_path(const char* path, DosPath& parsed);
bool drive_exists(uint8_t drive);
inline bool is_floppy(uint8_t drive) {
    return drive < FloppyDrives;
}
bool has_wildcards(const std::string& component);
// A name without the blanks DOS ignores (before the dot, at the end) and a trailing dot.
std::string trim_dos_blanks(std::string component);
// A host name that is already a valid 8.3 name once upper-cased.
bool is_short_name(const std::string& name);
// ASCII letters upper-cased, every other byte as it is.
std::string upper_case(std::string text);

// How names are matched: a name that exists may be found in another case or by its 8.3
// alias; a name that is to be made is that exact name or nothing, so that names differing in
// case stay distinct files and a new name never lands on an unrelated one. Unchecked is the
// exact name not looked at at all: the host call made with it (an exclusive create, a rename
// that replaces nothing) reports whether it is there itself, so asking first is a call wasted.
// On a confined drive, where every name is exact, it serves names that exist as well.
enum class Lookup : uint8_t { Existing, Exact, Unchecked };

// A DOS path on a host drive, resolved component by component: an exact name first, then
// (for Lookup::Existing) a case-insensitive match, then an 8.3 alias. When only the last
// component is missing, `host` is what it would be (its name as given) and `exists` is false;
// a missing directory on the way is PathNotFound (for Lookup::Unchecked `exists` is false and
// tells nothing). When the resolution had to stat the file itself, `status` holds that, so the
// caller need not ask again within the same call.
// On a confined drive every name is exact, no link is followed and nothing lies above the
// root: `parent` then holds the directory reached beneath the root, and `name` the last
// component, which the caller works on relative to it; a link on the way is AccessDenied.
struct HostPath {
    std::string host;
    bool exists = false;
    bool has_status = false;
    struct stat status {};
    SharedFd parent;
    std::string name;
    bool confined() const { return parent.valid(); }
};
Error resolve_host(const DosPath& path, HostPath& resolved, Lookup lookup = Lookup::Existing);
// resolve_host for a path that must name something: FileNotFound when nothing is there.
Error resolve_existing(const DosPath& path, HostPath& resolved);
// Whether a drive's files discard what is written, and a new handle to such a file.
bool is_null(uint8_t drive);
Result open_null_file();
// Whether a drive is reached only beneath its root.
bool is_confined(uint8_t drive);
// The status of a resolved path that exists: the one its resolution took, else a stat of its own.
Error status_of(const HostPath& resolved, struct stat& status);
// A status of the resolved path taken now, of a link itself on a confined drive; the host's
// errno when there is none.
int status_now(const HostPath& resolved, struct stat& status);

// One name of a host directory with the 8.3 alias DOS shows for it.
struct AliasedName {
    std::string host_name;
    std::string alias; // "NAME.EXT", upper case
};
// The directory's entries (without '.' and '..') in a fixed order, each with its alias.
Error list_host_directory(const std::string& host_directory, std::vector<AliasedName>& names);

// A name looked for in one host directory.
struct NameMatch {
    bool exact = false;        // an entry under the very name given
    std::string ignoring_case; // the first host name (in byte order) equal to it but for case
};
// Answers from the kept listing of the directory that directory_status (a stat taken by this
// call) describes; false when none is kept for it.
bool match_in_listing(const struct stat& directory_status, const std::string& name,
                      NameMatch& match);
// Reads the whole directory for the name, and keeps its listing for later calls where the
// host can tell of its changes; false when the directory cannot be read.
bool match_by_reading(const std::string& directory, const std::string& name, NameMatch& match);
// True when a listing is kept that was read under this very path and the last name looked
// for in it was missing: new names are being made there, which the listing answers best.
bool expects_new_names(const std::string& directory);

// The FAT12 view of the disk in the bay of a floppy drive; NotReady for an empty bay.
Error floppy_volume(uint8_t drive, std::shared_ptr<fat12::Volume>& volume);
void drop_floppy_cache(uint8_t drive);

// The DOS error for a host errno, which is kept as the host's reason of the last failure.
Error error_from_errno(int error_number);
// The DOS error a host errno stands for.
Error dos_error_of_errno(int error_number);
// Keeps a failed host call's errno and the DOS error it became (Error::None for a short count).
void note_host_error(int error_number, Error gave);
// Renames a file or folder unless the new name is taken (EEXIST), whether or not the file
// system knows a rename that refuses a taken name; -1 with errno as a rename gives it.
int rename_without_replacing(int from_folder, const char* from, int to_folder, const char* to);
// Counts a call against a planned fault; true (and the error) when this call must fail.
bool take_fault(Call call, Error& error);

// Takes a write of a file written behind at its position: gathered, and queued a block at a
// time. The count taken; a failure of an earlier write of the file instead, a full disk as a
// short count of 0 with the host's reason kept.
Result write_behind(OpenFile& file, const uint8_t* bytes, uint16_t count);
// Whether a write's errno says the host takes no more bytes (a full file system, a quota, a
// file size limit, or a FAT volume in user space that is full and says EPERM): DOS then sees
// a short count, as on a full disk, and the host's reason is kept.
inline bool is_refused_write(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EPERM;
}
// Writes what a file written behind holds back and waits until its queued blocks are in; the
// DOS error of the first write that failed (the host's reason kept), None when all went in.
Error settle_writes(OpenFile& file);

// Files made without a name. make_unnamed opens one in the resolved path's folder and holds it
// under the path: the fd, which the caller holds until it hands it over (hold_unnamed_fd), and
// the file's serial; or -1 with errno set, EOPNOTSUPP or EISDIR when the host cannot make
// unnamed files there.
int make_unnamed(const DosPath& path, const HostPath& resolved, mode_t mode, uint32_t& serial);
// Gives the fd of a closing DOS handle to the unnamed file it holds; false when that file is
// no longer held (named or dropped meanwhile), and the fd is the caller's to close.
bool hold_unnamed_fd(uint32_t serial, int fd);
// Whether a path stands for a file held unnamed.
bool is_unnamed(const DosPath& path);
// Gives the file held under `from` the target's name: taken only when free, unless it may
// replace what is there. FileExists when the name is taken; the file stays held on failure.
Error name_unnamed(const DosPath& from, const HostPath& target, bool replace);
// Lets go of the file held under the path, which the host then drops.
void drop_unnamed(const DosPath& path);
// Lets go of every file held on the drive.
void forget_unnamed_files(uint8_t drive);

// Packed DOS date and time of a host time stamp, in local time, and back.
void pack_host_time(int64_t seconds_since_epoch, uint16_t& date, uint16_t& time);
int64_t unpack_to_host_time(uint16_t date, uint16_t time);

// A status of an open host file taken from its fd, which also records the file's identity.
bool status_of_open_file(OpenFile& file, struct stat& status);
inline bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
// The extended attribute that holds hidden, system and archive.
constexpr const char* StoredAttributeName = "user.DOSATTRIB";
// How host files are opened to be read before anything is known of them.
constexpr int HostReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;

// An open host file whose current status is known, opened under the path the exact names of
// a DOS path on an ordinary drive give; null when there is none.
const OpenFile* file_opened_as(const DosPath& path);
// The host path of a DOS path on an ordinary host drive when every name is taken as given.
std::string direct_host_path(const DosPath& path);
// The open host file that a status taken in this call describes; null when none is.
const OpenFile* open_file_of(const struct stat& status);

// Attributes of a host file or directory (read-only from the write permission, directory from
// the type, hidden/system/archive from the extended attribute).
Error host_attributes(const std::string& host, uint8_t& attributes);
// The same from a stat of it taken in this call; the extended attribute of a file that is
// open is read through its fd, which spares the host a walk of the path.
void host_attributes(const std::string& host, const struct stat& status, uint8_t& attributes);
// Writes the hidden, system and archive bits to the extended attribute, with the record of a
// file whose archive bit is clear (its host path among it, when known); a file system without
// extended attributes is not an error.
Error store_extended_attributes(const std::string& host, uint8_t attributes);
Error store_extended_attributes(int fd, uint8_t attributes, const std::string& host = {});
// The stored bits of an open file; false when it has none that can be read.
bool load_extended_attributes(int fd, uint8_t& bits);

} // namespace dos::detail
