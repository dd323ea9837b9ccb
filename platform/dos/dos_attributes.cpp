// File attributes and file date and time. Read-only follows the host write permission and
// directory the file type; hidden, system and archive live in the extended attribute
// user.DOSATTRIB as "0xNN" text, the form other DOS-on-host programs share. A file that has
// none counts as one to back up (archive set).
//
// Host programs change files without setting any bit, so when the archive bit of a file is
// cleared the text also records what a change moves: "0xNN mtime=SECONDS.NANOSECONDS
// size=BYTES inode=N device=N recorded=SECONDS.NANOSECONDS path=HASH". Readers of the bits
// alone stop at the blank. A file whose time of last write, size, inode, device or path (of a
// file of one name) differs from those recorded counts as archive again, and so does one whose
// change time is later than the recorded clock time by more than RecordedChangeMargin: the
// attribute travels with a file through a copy that keeps attributes, a move and a rewrite with its
// time put back, and each of those is a new inode or moves the change time. A record written before
// the last three fields existed is held to the first two only.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/dos/dos_internal.h"

namespace dos {

namespace {

constexpr uint8_t StoredBits = attr::Hidden | attr::System | attr::Archive;
constexpr uint16_t SettableBits = attr::ReadOnly | attr::Hidden | attr::System | attr::Archive;
constexpr mode_t WriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

struct StoredAttributes {
    uint8_t bits = 0;
    bool has_record = false; // time and size recorded when the archive bit was cleared
    int64_t written_seconds = 0;
    long written_nanoseconds = 0;
    uint64_t size = 0;
    bool has_identity = false; // the inode and device it had then
    uint64_t inode = 0;
    uint64_t device = 0;
    bool has_recorded = false; // the clock when the record was written
    timespec recorded{};
    bool has_path = false; // a hash of the host path it had then
    uint64_t path = 0;
};

// A hash of a host path that stays the same from run to run and build to build (FNV-1a), so
// that a record tells whether the file is still where it was: a folder above it moved leaves
// every other part of the file as it was.
uint64_t path_hash(const std::string& host) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : host) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

bool unsupported(int error_number) {
    return error_number == ENOTSUP || error_number == EOPNOTSUPP;
}

// The text of the extended attribute; false when it is no such text.
bool parse_stored(const char* text, ssize_t length, StoredAttributes& stored) {
    if (length < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text + 2, &end, 16);
    if (end == text + 2) return false;
    stored.bits = static_cast<uint8_t>(value);
    long long seconds = 0;
    unsigned long long size = 0;
    int consumed = 0;
    stored.has_record = std::sscanf(end, " mtime=%lld.%ld size=%llu%n", &seconds,
                                    &stored.written_nanoseconds, &size, &consumed) == 3;
    if (!stored.has_record) return true;
    stored.written_seconds = seconds;
    stored.size = size;
    end += consumed;
    unsigned long long inode = 0, device = 0;
    stored.has_identity =
        std::sscanf(end, " inode=%llu device=%llu%n", &inode, &device, &consumed) == 2;
    if (!stored.has_identity) return true;
    stored.inode = inode;
    stored.device = device;
    end += consumed;
    long long recorded_seconds = 0;
    stored.has_recorded = std::sscanf(end, " recorded=%lld.%ld%n", &recorded_seconds,
                                      &stored.recorded.tv_nsec, &consumed) == 2;
    stored.recorded.tv_sec = static_cast<time_t>(recorded_seconds);
    if (!stored.has_recorded) return true;
    end += consumed;
    unsigned long long path = 0;
    stored.has_path = std::sscanf(end, " path=%llx", &path) == 1;
    stored.path = path;
    return true;
}

// What is stored for a host file (open here, or null); false when it has nothing readable.
bool load_stored(const std::string& host, const OpenFile* open, StoredAttributes& stored) {
    if (open != nullptr && open->stored_ahead)
        return parse_stored(open->stored_text.text.data(), open->stored_text.length, stored);
    if (open != nullptr) {
        const detail::StoredText text = detail::stored_text_of(open->fd);
        return parse_stored(text.text.data(), text.length, stored);
    }
    char text[detail::StoredText::Bytes] = {};
    const ssize_t length =
        ::getxattr(host.c_str(), detail::StoredAttributeName, text, sizeof text - 1);
    return parse_stored(text, length, stored);
}

// Stored bits read ahead are out of date once any are written.
void forget_stored_ahead() {
    State& st = detail::state();
    for (OpenFile& file : st.files)
        file.stored_ahead = false;
    if (st.opened_ahead) st.opened_ahead->forget_stored_bits();
}

// Whether the change time is later than the recorded clock by more than the margin.
bool changed_after(const timespec& recorded, const timespec& changed) {
    const time_t limit = recorded.tv_sec + static_cast<time_t>(RecordedChangeMargin.count());
    return changed.tv_sec > limit ||
           (changed.tv_sec == limit && changed.tv_nsec > recorded.tv_nsec);
}

// Changed since its archive bit was cleared, as far as the record tells. A file of several
// names has one record for all of them, so its path is not held against it.
bool changed_since_recorded(const StoredAttributes& stored, const std::string& host,
                            const struct stat& status) {
    if (!stored.has_record) return false;
    if (stored.has_path && status.st_nlink == 1 && stored.path != path_hash(host)) return true;
    if (stored.written_seconds != status.st_mtim.tv_sec ||
        stored.written_nanoseconds != status.st_mtim.tv_nsec ||
        stored.size != static_cast<uint64_t>(status.st_size))
        return true;
    if (stored.has_identity &&
        (stored.inode != status.st_ino || stored.device != static_cast<uint64_t>(status.st_dev)))
        return true;
    return stored.has_recorded && changed_after(stored.recorded, status.st_ctim);
}

// The time and size the file had when it was read, kept since remember_reads; null if none.
State::ReadStamp* read_stamp_of(const struct stat& status) {
    auto& stamps = detail::state().read_stamps;
    const auto read = stamps.find({status.st_dev, status.st_ino});
    return read == stamps.end() ? nullptr : &read->second;
}

// While reads are remembered, a record tells the file as it was read. A change since that
// moved only the change time (a rewrite with its time put back), or another file under the
// name, cannot be told so: such a file keeps its archive bit instead.
bool unlike_when_read(const struct stat& status) {
    if (!detail::state().remembering_reads) return false;
    const State::ReadStamp* read = read_stamp_of(status);
    return read == nullptr || !detail::same_time(read->changed, status.st_ctim);
}

// The text for the bits; a regular file whose archive bit is clear also gets its record: of
// the file as it was when it was read, when that is known, else as it is. The clock is taken
// here, just before the text is written: writing it moves the change time past that.
std::string stored_text(uint8_t attributes, const struct stat* status, const std::string& host) {
    unsigned bits = attributes & StoredBits;
    const bool regular = status != nullptr && S_ISREG(status->st_mode);
    if (regular && (bits & attr::Archive) == 0 && unlike_when_read(*status)) bits |= attr::Archive;
    char text[detail::StoredText::Bytes];
    if (regular && (bits & attr::Archive) == 0) {
        const State::ReadStamp* read = read_stamp_of(*status);
        const timespec written = read ? read->written : status->st_mtim;
        const off_t size = read ? read->size : status->st_size;
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        std::snprintf(
            text, sizeof text,
            "0x%x mtime=%lld.%09ld size=%llu inode=%llu device=%llu recorded=%lld.%09ld "
            "path=%016llx",
            bits, static_cast<long long>(written.tv_sec), written.tv_nsec,
            static_cast<unsigned long long>(size), static_cast<unsigned long long>(status->st_ino),
            static_cast<unsigned long long>(status->st_dev), static_cast<long long>(now.tv_sec),
            now.tv_nsec, static_cast<unsigned long long>(path_hash(host)));
    } else {
        std::snprintf(text, sizeof text, "0x%x", bits);
    }
    return text;
}

// Writing the stored bits of a file as it was read moved its change time: its stamp takes
// the new one, so that the bits of another name of it (a hard link) are cleared as well.
void restamp_change(const struct stat& before, const struct stat& after) {
    State::ReadStamp* read = read_stamp_of(before);
    if (read != nullptr && detail::same_time(read->changed, before.st_ctim) &&
        after.st_dev == before.st_dev && after.st_ino == before.st_ino)
        read->changed = after.st_ctim;
}

bool store_result(int result) {
    return result == 0 || unsupported(errno);
}

} // namespace

namespace detail {

Error host_attributes(const std::string& host, uint8_t& attributes) {
    struct stat status {};
    if (::stat(host.c_str(), &status) != 0) return error_from_errno(errno);
    host_attributes(host, status, attributes);
    return Error::None;
}

void host_attributes(const std::string& host, const struct stat& status, uint8_t& attributes) {
    attributes = 0;
    if ((status.st_mode & S_IWUSR) == 0) attributes |= attr::ReadOnly;
    const bool directory = S_ISDIR(status.st_mode);
    if (directory) attributes |= attr::Directory;
    StoredAttributes stored;
    if (load_stored(host, open_file_of(status), stored)) {
        attributes |= stored.bits & StoredBits;
        if (!directory && changed_since_recorded(stored, host, status)) attributes |= attr::Archive;
    } else if (!directory) {
        attributes |= attr::Archive;
    }
}

bool status_of_open_file(OpenFile& file, struct stat& status) {
    if (file.status_current) {
        status = file.status;
        return true;
    }
    if (::fstat(file.fd, &status) != 0) return false;
    file.identity_known = true;
    file.device = status.st_dev;
    file.inode = status.st_ino;
    file.status = status;
    file.status_current = true;
    return true;
}

const OpenFile* open_file_of(const struct stat& status) {
    for (const OpenFile& file : state().files) {
        if (file.kind == FileKind::Host && file.identity_known && file.device == status.st_dev &&
            file.inode == status.st_ino) {
            return &file;
        }
    }
    return nullptr;
}

bool load_extended_attributes(int fd, uint8_t& bits) {
    StoredAttributes stored;
    const detail::StoredText text = detail::stored_text_of(fd);
    if (!parse_stored(text.text.data(), text.length, stored)) return false;
    bits = stored.bits;
    return true;
}

Error store_extended_attributes(const std::string& host, uint8_t attributes) {
    struct stat status {};
    const bool record = (attributes & attr::Archive) == 0 && ::stat(host.c_str(), &status) == 0;
    const std::string text = stored_text(attributes, record ? &status : nullptr, host);
    forget_stored_ahead();
    if (!store_result(::setxattr(host.c_str(), StoredAttributeName, text.data(), text.size(), 0)))
        return error_from_errno(errno);
    if (struct stat after{}; record && ::stat(host.c_str(), &after) == 0)
        restamp_change(status, after);
    return Error::None;
}

Error store_extended_attributes(int fd, uint8_t attributes, const std::string& host) {
    struct stat status {};
    const bool record = (attributes & attr::Archive) == 0 && ::fstat(fd, &status) == 0;
    const std::string text = stored_text(attributes, record ? &status : nullptr, host);
    forget_stored_ahead();
    if (!store_result(::fsetxattr(fd, StoredAttributeName, text.data(), text.size(), 0)))
        return error_from_errno(errno);
    if (struct stat after{}; record && ::fstat(fd, &after) == 0) restamp_change(status, after);
    return Error::None;
}

} // namespace detail

void remember_reads(bool remember) {
    State& st = detail::state();
    st.remembering_reads = remember;
    if (!remember) st.read_stamps.clear();
}

bool changed_since_read(const char* path) {
    detail::DosPath parsed;
    detail::HostPath resolved;
    struct stat status {};
    if (detail::state().read_stamps.empty() || detail::parse_path(path, parsed) != Error::None ||
        detail::is_floppy(parsed.drive) || parsed.components.empty() ||
        detail::resolve_existing(parsed, resolved) != Error::None ||
        detail::status_of(resolved, status) != Error::None)
        return false;
    const State::ReadStamp* read = read_stamp_of(status);
    return read == nullptr || !detail::same_time(read->written, status.st_mtim) ||
           read->size != status.st_size || !detail::same_time(read->changed, status.st_ctim);
}

Result get_attributes(const char* path) {
    detail::DosPath parsed;
    if (const Error error = detail::parse_path(path, parsed); error != Error::None) return {error};
    if (detail::is_floppy(parsed.drive)) {
        std::shared_ptr<fat12::Volume> volume;
        if (const Error error = detail::floppy_volume(parsed.drive, volume); error != Error::None) {
            return {error};
        }
        if (parsed.components.empty()) return {Error::FileNotFound};
        fat12::DirectoryEntry entry;
        if (const Error error = volume->find(parsed.components, entry); error != Error::None) {
            return {error};
        }
        return {Error::None, entry.attributes};
    }
    if (parsed.components.empty()) return {Error::FileNotFound};
    uint8_t attributes = 0;
    // A file open here under this very name is the one whose attributes matter (a backup asks
    // for those of the file it reads): its status is at hand and its bits are read through it.
    if (const OpenFile* open = detail::file_opened_as(parsed)) {
        detail::host_attributes(open->host, open->status, attributes);
        return {Error::None, attributes};
    }
    detail::HostPath resolved;
    if (const Error error = detail::resolve_existing(parsed, resolved); error != Error::None)
        return {error};
    // A confined drive reaches no links and no special files: they are no DOS files there.
    if (resolved.confined() && !S_ISREG(resolved.status.st_mode) &&
        !S_ISDIR(resolved.status.st_mode)) {
        return {Error::AccessDenied};
    }
    if (resolved.has_status) {
        detail::host_attributes(resolved.host, resolved.status, attributes);
    } else if (const Error error = detail::host_attributes(resolved.host, attributes);
               error != Error::None) {
        return {error};
    }
    return {Error::None, attributes};
}

Result set_attributes(const char* path, uint16_t attributes) {
    detail::DosPath parsed;
    if (const Error error = detail::parse_path(path, parsed); error != Error::None) return {error};
    if (detail::is_floppy(parsed.drive)) {
        std::shared_ptr<fat12::Volume> volume;
        const Error error = detail::floppy_volume(parsed.drive, volume);
        return {error != Error::None ? error : Error::AccessDenied};
    }
    if (parsed.components.empty()) return {Error::FileNotFound};
    detail::HostPath resolved;
    if (const Error error = detail::resolve_existing(parsed, resolved); error != Error::None)
        return {error};
    struct stat status;
    if (const Error error = detail::status_of(resolved, status); error != Error::None)
        return {error};
    const bool directory = S_ISDIR(status.st_mode);
    const uint16_t wanted =
        directory ? static_cast<uint16_t>(attributes & ~attr::Directory) : attributes;
    if (wanted & ~SettableBits) return {Error::AccessDenied};
    // A file open here for writing may be this one: its close must look at the bits again.
    if ((wanted & attr::Archive) == 0) {
        for (OpenFile& open : detail::state().files)
            open.archive_stored = false;
    }
    // A read-only directory only tells DOS programs not to delete it; on the host it would
    // also forbid creating files in it, so directories keep their permission.
    // On a confined drive the file is changed through a handle of its own, never through a link.
    detail::UniqueFd file;
    if (resolved.confined()) {
        if (!S_ISREG(status.st_mode) && !directory) return {Error::AccessDenied};
        file.reset(::openat(resolved.parent.get(), resolved.name.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file.valid()) return {detail::error_from_errno(errno)};
    }
    if (!directory) {
        const mode_t mode =
            (wanted & attr::ReadOnly) ? (status.st_mode & ~WriteBits) : (status.st_mode | S_IWUSR);
        const bool changed = (mode & 07777) != (status.st_mode & 07777);
        if (changed && (file.valid() ? ::fchmod(file.get(), mode & 07777)
                                     : ::chmod(resolved.host.c_str(), mode & 07777)) != 0) {
            return {detail::error_from_errno(errno)};
        }
    }
    if (file.valid())
        return {detail::store_extended_attributes(file.get(), static_cast<uint8_t>(wanted),
                                                  resolved.host)};
    return {detail::store_extended_attributes(resolved.host, static_cast<uint8_t>(wanted))};
}

Result get_file_time(uint16_t handle) {
    State& st = detail::state();
    if (handle >= HandleCount) return {Error::InvalidHandle};
    OpenFile& file = st.files[handle];
    switch (file.kind) {
    case FileKind::Floppy:
        return {Error::None, (uint32_t{file.date} << 16) | file.time};
    case FileKind::Host: {
        if (file.time_set) return {Error::None, (uint32_t{file.date} << 16) | file.time};
        if (file.behind != 0) {
            if (const Error error = detail::settle_writes(file); error != Error::None)
                return {error};
        }
        struct stat status {};
        if (!detail::status_of_open_file(file, status)) return {detail::error_from_errno(errno)};
        uint16_t date = 0, time = 0;
        detail::pack_host_time(status.st_mtim.tv_sec, date, time);
        return {Error::None, (uint32_t{date} << 16) | time};
    }
    case FileKind::Device:
    case FileKind::Free:
        break;
    }
    return {Error::InvalidHandle};
}

Result set_file_time(uint16_t handle, uint16_t time, uint16_t date) {
    State& st = detail::state();
    if (handle >= HandleCount) return {Error::InvalidHandle};
    OpenFile& file = st.files[handle];
    if (file.kind == FileKind::Floppy) return {Error::AccessDenied};
    if (file.kind != FileKind::Host) return {Error::InvalidHandle};
    // Writes still behind would change the time again: a file written behind is stamped at
    // its close, after the last of them.
    const bool at_close = file.behind != 0;
    if (!at_close) {
        const int64_t seconds = detail::unpack_to_host_time(date, time);
        const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
        if (::futimens(file.fd, times) != 0) return {detail::error_from_errno(errno)};
    }
    file.status_current = false;
    file.time = time;
    file.date = date;
    file.time_set = true;
    file.written_since_stamp = at_close;
    return {};
}

} // namespace dos
