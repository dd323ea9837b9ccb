#pragma once
// What the DOS service files share: the state of the current machine, path translation from
// DOS paths to host files or floppy directory entries, and host error mapping.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/dos_state.h"
#include "platform/fat12_reader.h"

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
// ASCII letters upper-cased, every other byte as it is.
std::string upper_case(std::string text);

// A DOS path on a host drive, resolved component by component: an exact name first, then a
// case-insensitive match, then an 8.3 alias. When only the last component is missing, `host`
// is what it would be (its name as given) and `exists` is false; a missing directory on the
// way is PathNotFound.
struct HostPath {
    std::string host;
    bool exists = false;
};
Error resolve_host(const DosPath& path, HostPath& resolved);

// One name of a host directory with the 8.3 alias DOS shows for it.
struct AliasedName {
    std::string host_name;
    std::string alias; // "NAME.EXT", upper case
};
// The directory's entries (without '.' and '..') in a fixed order, each with its alias.
Error list_host_directory(const std::string& host_directory, std::vector<AliasedName>& names);

// The FAT12 view of the disk in the bay of a floppy drive; NotReady for an empty bay.
Error floppy_volume(uint8_t drive, std::shared_ptr<fat12::Volume>& volume);
void drop_floppy_cache(uint8_t drive);

// The DOS error for a host errno.
Error error_from_errno(int error_number);
// Counts a call against a planned fault; true (and the error) when this call must fail.
bool take_fault(Call call, Error& error);

// Packed DOS date and time of a host time stamp, in local time, and back.
void pack_host_time(int64_t seconds_since_epoch, uint16_t& date, uint16_t& time);
int64_t unpack_to_host_time(uint16_t date, uint16_t time);

// Attributes of a host file or directory (read-only from the write permission, directory from
// the type, hidden/system/archive from the extended attribute).
Error host_attributes(const std::string& host, uint8_t& attributes);
// Writes the hidden, system and archive bits to the extended attribute; a file system
// without extended attributes is not an error.
Error store_extended_attributes(const std::string& host, uint8_t attributes);

} // namespace dos::detail
