// Files by handle: create, open, read, write, seek, close, delete, make directory and create
// unique file, over host files and (read only) the files of floppy disks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/dos/dos_internal.h"
#include "platform/machine.h"

namespace dos {

using detail::state;

namespace {

constexpr uint8_t AccessMask = 0x07;
constexpr mode_t NewFileMode = 0666;
// Programs make unique files for their temporary data: on the host only their owner may read
// them.
constexpr mode_t UniqueFileMode = 0600;
constexpr mode_t NewDirectoryMode = 0777;
constexpr mode_t WriteBits = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr uint16_t CreatableAttributes =
    attr::ReadOnly | attr::Hidden | attr::System | attr::Archive;
constexpr size_t UniqueNameLength = 8;
constexpr int UniqueNameTries = 4096;
constexpr uint32_t MaximumPosition = 0xFFFFFFFFu;

bool can_write(uint8_t mode) {
    const uint8_t access = mode & AccessMask;
    return access == OpenWrite || access == OpenReadWrite;
}

bool can_read(uint8_t mode) {
    const uint8_t access = mode & AccessMask;
    return access == OpenRead || access == OpenReadWrite;
}

Result allocate_handle(uint16_t& handle) {
    State& st = state();
    for (handle = FirstFileHandle; handle < HandleCount; ++handle) {
        if (st.files[handle].kind == FileKind::Free) return {};
    }
    return {Error::TooManyOpenFiles};
}

OpenFile* file_of(uint16_t handle) {
    State& st = state();
    if (handle >= HandleCount || st.files[handle].kind == FileKind::Free) return nullptr;
    return &st.files[handle];
}

// A floppy drive is read only: after checking that a disk is there, every change is refused.
Error refuse_floppy_change(uint8_t drive) {
    std::shared_ptr<fat12::Volume> volume;
    const Error error = detail::floppy_volume(drive, volume);
    return error != Error::None ? error : Error::AccessDenied;
}

Result open_floppy(const detail::DosPath& path, uint8_t mode) {
    if (can_write(mode)) return {refuse_floppy_change(path.drive)};
    std::shared_ptr<fat12::Volume> volume;
    if (const Error error = detail::floppy_volume(path.drive, volume); error != Error::None) {
        return {error};
    }
    fat12::DirectoryEntry entry;
    if (path.components.empty()) return {Error::AccessDenied};
    if (const Error error = volume->find(path.components, entry); error != Error::None) {
        return {error};
    }
    if (entry.attributes & (attr::Directory | attr::VolumeLabel)) return {Error::AccessDenied};
    std::vector<uint16_t> clusters;
    if (const Error error = volume->file_clusters(entry, clusters); error != Error::None) {
        return {error};
    }
    uint16_t handle = 0;
    if (const Result result = allocate_handle(handle); !result.ok()) return result;
    OpenFile& file = state().files[handle];
    file = OpenFile{};
    file.kind = FileKind::Floppy;
    file.mode = mode;
    file.volume = volume;
    file.bay = path.drive;
    file.clusters = std::move(clusters);
    file.size = entry.size;
    file.time = entry.time;
    file.date = entry.date;
    return {Error::None, handle};
}

Result install_host_file(int fd, uint8_t mode, const std::string& host) {
    uint16_t handle = 0;
    if (const Result result = allocate_handle(handle); !result.ok()) {
        ::close(fd);
        return result;
    }
    OpenFile& file = state().files[handle];
    file = OpenFile{};
    file.kind = FileKind::Host;
    file.mode = mode;
    file.fd = fd;
    file.host = host;
    return {Error::None, handle};
}

// How a host file is made: over whatever is there, as a name believed free (that may have
// been taken since, and is then truncated), or only as a name nobody has.
// A file without a name is held under the path until it is named.
enum class Making : uint8_t { Truncate, Fresh, Exclusive, Unnamed };

// Opens a resolved host path: beneath its directory on a confined drive, never through a
// link there.
int open_resolved(const detail::HostPath& resolved, int flags, mode_t mode = 0) {
    if (resolved.confined())
        return ::openat(resolved.parent.get(), resolved.name.c_str(), flags | O_NOFOLLOW, mode);
    return ::open(resolved.host.c_str(), flags, mode);
}

bool host_is_read_only(const struct stat& status) {
    return (status.st_mode & S_IWUSR) == 0;
}

// Creates or truncates a host file for read and write, with DOS attributes. A fresh name is
// made exclusively first: the host reports a file that is there, which is then truncated only
// when DOS may write over it (a writable regular file), so a new name costs no look of its own.
Result create_host_file(const detail::HostPath& resolved, uint16_t attributes, Making making,
                        mode_t new_mode = NewFileMode, const detail::DosPath* path = nullptr) {
    uint16_t probe = 0;
    if (const Result result = allocate_handle(probe); !result.ok()) return result;
    const mode_t mode = (attributes & attr::ReadOnly) ? (new_mode & ~WriteBits) : new_mode;
    const int flags = O_RDWR | O_CREAT | O_CLOEXEC;
    uint32_t unnamed = 0;
    int fd = making == Making::Unnamed
                 ? detail::make_unnamed(*path, resolved, mode, unnamed)
                 : open_resolved(resolved, flags | (making == Making::Truncate ? O_TRUNC : O_EXCL),
                                 mode);
    bool made_new = fd >= 0 && making != Making::Truncate;
    if (fd < 0 && errno == EEXIST && making == Making::Fresh) {
        struct stat status {};
        // A name that vanished since goes on as a name believed free.
        if (const int error = detail::status_now(resolved, status); error != ENOENT) {
            if (error != 0) return {detail::error_from_errno(error)};
            if (!S_ISREG(status.st_mode) || host_is_read_only(status)) return {Error::AccessDenied};
        }
        fd = open_resolved(resolved, flags | O_TRUNC, mode);
        made_new = false;
    }
    if (fd < 0) return {detail::error_from_errno(errno)};
    // A newly written file is one to back up. A file just made has no attribute stored, which
    // reads as the archive bit alone.
    const auto stored = static_cast<uint8_t>(attributes | attr::Archive);
    if (!made_new || (stored & ~attr::ReadOnly) != attr::Archive) {
        detail::store_extended_attributes(fd, stored);
    }
    const Result installed = install_host_file(fd, OpenReadWrite, resolved.host);
    if (installed.ok()) {
        state().files[installed.value].archive_stored = true;
        state().files[installed.value].unnamed = unnamed;
    }
    return installed;
}

// Reads from a host file at a position until count bytes or its end; a failure after some
// bytes is the count read so far.
Result read_host(int fd, uint8_t* bytes, size_t count, int64_t position) {
    uint32_t done = 0;
    while (done < count) {
        const size_t wanted = count - done;
        const ssize_t got = ::pread(fd, bytes + done, wanted, position + done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            if (done > 0) break;
            return {detail::error_from_errno(errno)};
        }
        done += static_cast<uint32_t>(got);
        // Host files are regular files: a short read is the end of the file.
        if (static_cast<size_t>(got) < wanted) break;
    }
    return {Error::None, done};
}

// The bytes at position that the handle's read-ahead holds, copied out; how many.
uint32_t take_read_ahead(uint16_t handle, int64_t position, uint8_t* bytes, size_t count) {
    const ReadAhead& ahead = state().read_ahead;
    if (ahead.handle != handle || position < ahead.start) return 0;
    const auto offset = static_cast<size_t>(position - ahead.start);
    if (offset >= ahead.count) return 0;
    const size_t taken = std::min(count, ahead.count - offset);
    std::memcpy(bytes, ahead.bytes.data() + offset, taken);
    return static_cast<uint32_t>(taken);
}

// Whether the handle's read-ahead saw the file end at position, so that nothing lies there.
bool read_ahead_ends_at(uint16_t handle, int64_t position) {
    const ReadAhead& ahead = state().read_ahead;
    return ahead.handle == handle && ahead.reaches_end &&
           position >= ahead.start + static_cast<int64_t>(ahead.count);
}

Result fill_read_ahead(uint16_t handle, const OpenFile& file, int64_t position) {
    ReadAhead& ahead = state().read_ahead;
    ahead.handle = HandleCount;
    ahead.bytes.resize(ReadAhead::Bytes);
    const Result got = read_host(file.fd, ahead.bytes.data(), ReadAhead::Bytes, position);
    if (!got.ok()) return got;
    ahead.handle = handle;
    ahead.start = position;
    ahead.count = got.value;
    ahead.reaches_end = got.value < ReadAhead::Bytes;
    return got;
}

// A write changes the status of the file for every handle open to it.
void forget_statuses_of(const OpenFile& written) {
    for (OpenFile& file : state().files) {
        const bool same = written.identity_known && file.identity_known
                              ? file.device == written.device && file.inode == written.inode
                              : file.host == written.host;
        if (file.kind == FileKind::Host && same) file.status_current = false;
    }
}

// What was read ahead may be what a write changes, through this handle or another.
void drop_read_ahead() {
    state().read_ahead.handle = HandleCount;
}

// The block of a file opened ahead that is not used, kept for the next one.
void give_back_block(std::unique_ptr<detail::OpenAhead::File> file) {
    if (file && state().opened_ahead) state().opened_ahead->give_back(std::move(file->block));
}

// Whether two statuses of one file show it unchanged between them.
bool same_status(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec && a.st_mode == b.st_mode;
}

} // namespace

Result create(const char* path, uint16_t attributes) {
    if (Error fault; detail::take_fault(Call::Create, fault)) return {fault};
    if (attributes & ~CreatableAttributes) return {Error::AccessDenied};
    detail::DosPath parsed;
    if (const Error error = detail::parse_path(path, parsed); error != Error::None) return {error};
    if (detail::is_floppy(parsed.drive)) return {refuse_floppy_change(parsed.drive)};
    if (parsed.components.empty()) return {Error::AccessDenied};
    if (detail::is_null(parsed.drive)) return detail::open_null_file();
    if (!detail::is_confined(parsed.drive) && detail::has_wildcards(parsed.components.back())) {
        return {Error::PathNotFound};
    }
    detail::HostPath resolved;
    if (const Error error = detail::resolve_host(parsed, resolved, detail::Lookup::Unchecked);
        error != Error::None) {
        return {error};
    }
    State& st = state();
    const bool unnamed = st.unnamed_drives[parsed.drive] && resolved.confined();
    Result created =
        unnamed ? create_host_file(resolved, attributes, Making::Unnamed, NewFileMode, &parsed)
                : create_host_file(resolved, attributes, Making::Fresh);
    // A file system that makes no unnamed files gets named ones from now on.
    if (unnamed && !created.ok() &&
        (st.last_host_error == EOPNOTSUPP || st.last_host_error == EISDIR)) {
        st.unnamed_drives[parsed.drive] = false;
        created = create_host_file(resolved, attributes, Making::Fresh);
    }
    if (created.ok() && st.behind_drives[parsed.drive]) {
        if (++st.behind_files == 0) ++st.behind_files;
        st.files[created.value].behind = st.behind_files;
    }
    return created;
}

namespace {

// Opens a host file by its exact names on an ordinary drive, the name a lookup tries first,
// and takes its status through the handle: one look instead of a walk of the path and then a
// status by handle. What is there is known only once it is open, so the open neither waits
// (a pipe without a writer) nor takes a terminal; what is no DOS file is closed at once.
// FileNotFound when the exact name is not there, for the full lookup to try.
Result open_exact(const detail::DosPath& parsed, uint8_t mode, int flags) {
    const std::string host = detail::direct_host_path(parsed);
    const int fd = ::open(host.c_str(), flags | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return {errno == ENOENT || errno == ENOTDIR ? Error::FileNotFound
                                                    : detail::error_from_errno(errno)};
    const Result installed = install_host_file(fd, mode, host);
    if (!installed.ok()) return installed;
    OpenFile& file = state().files[installed.value];
    struct stat status {};
    Error refused = Error::None;
    if (!detail::status_of_open_file(file, status))
        refused = detail::error_from_errno(errno);
    else if (!S_ISREG(status.st_mode) || (can_write(mode) && host_is_read_only(status)))
        refused = Error::AccessDenied;
    if (refused == Error::None) return installed;
    ::close(file.fd);
    file = OpenFile{};
    return {refused};
}

// The offered file of that host path for a read, installed with its status; FileNotFound when
// none was offered.
Result take_offered(const detail::DosPath& parsed, uint8_t mode) {
    State::OfferedFile& offered = state().offered;
    if ((mode & AccessMask) != OpenRead || !offered.fd.valid() ||
        offered.host != detail::direct_host_path(parsed))
        return {Error::FileNotFound};
    const Result installed = install_host_file(offered.fd.release(), mode, offered.host);
    if (!installed.ok()) return installed;
    OpenFile& file = state().files[installed.value];
    file.identity_known = true;
    file.device = offered.status.st_dev;
    file.inode = offered.status.st_ino;
    file.status = offered.status;
    file.status_current = true;
    // What was read ahead with that status stands for the file's first reads.
    if (auto ahead = std::move(offered.ahead)) {
        file.stored_ahead = !ahead->stored_stale;
        file.stored_text = ahead->stored;
        file.opened_ahead = true;
        if (ahead->block_read) {
            ReadAhead& block = state().read_ahead;
            block.handle = static_cast<uint16_t>(installed.value);
            block.start = 0;
            block.count = ahead->block_count;
            block.reaches_end = block.count < ReadAhead::Bytes;
            block.bytes.swap(ahead->block);
        }
        give_back_block(std::move(ahead));
    }
    return installed;
}

int host_open_flags(uint8_t mode) {
    return (mode & AccessMask) == OpenRead    ? O_RDONLY
           : (mode & AccessMask) == OpenWrite ? O_WRONLY
                                              : O_RDWR;
}

} // namespace

Result open(const char* path, uint8_t mode) {
    if (Error fault; detail::take_fault(Call::Open, fault)) return {fault};
    if ((mode & AccessMask) > OpenReadWrite) return {Error::InvalidAccess};
    detail::DosPath parsed;
    if (const Error error = detail::parse_path(path, parsed); error != Error::None) return {error};
    if (detail::is_floppy(parsed.drive)) return open_floppy(parsed, mode);
    const int flags = host_open_flags(mode) | O_CLOEXEC;
    if (!detail::is_confined(parsed.drive) && !detail::is_null(parsed.drive) &&
        !parsed.components.empty() &&
        std::none_of(parsed.components.begin(), parsed.components.end(), detail::has_wildcards)) {
        uint16_t probe = 0;
        if (const Result result = allocate_handle(probe); !result.ok()) return result;
        if (const Result offered = take_offered(parsed, mode); offered.error != Error::FileNotFound)
            return offered;
        if (const Result opened = open_exact(parsed, mode, flags);
            opened.error != Error::FileNotFound)
            return opened;
    }
    detail::HostPath resolved;
    if (const Error error = detail::resolve_existing(parsed, resolved); error != Error::None)
        return {error};
    struct stat status;
    if (const Error error = detail::status_of(resolved, status); error != Error::None)
        return {error};
    // Pipes, sockets and devices are no DOS files; opening a pipe would wait for a writer.
    if (!S_ISREG(status.st_mode)) return {Error::AccessDenied};
    if (can_write(mode) && host_is_read_only(status)) return {Error::AccessDenied};
    uint16_t probe = 0;
    if (const Result result = allocate_handle(probe); !result.ok()) return result;
    const int fd = open_resolved(resolved, flags);
    if (fd < 0) return {detail::error_from_errno(errno)};
    return install_host_file(fd, mode, resolved.host);
}

void offer_open_file(const std::string& host_path, int fd, const struct stat& status) {
    State& st = state();
    State::OfferedFile& offered = st.offered;
    offered.host = host_path;
    offered.fd.reset(fd);
    offered.status = status;
    give_back_block(std::move(offered.ahead));
    if (st.handed_out && st.handed_out_fd == fd && st.handed_out->host == host_path)
        offered.ahead = std::move(st.handed_out);
    give_back_block(std::move(st.handed_out));
}

bool open_ahead(const std::string& host_path) {
    State& st = state();
    if (!st.opened_ahead) st.opened_ahead = std::make_unique<detail::OpenAhead>();
    return st.opened_ahead->queue(host_path);
}

void forget_opened_ahead() {
    if (State& st = state(); st.opened_ahead) st.opened_ahead->forget();
}

int open_host_file(const std::string& host_path, struct stat& status) {
    State& st = state();
    give_back_block(std::move(st.handed_out));
    std::unique_ptr<detail::OpenAhead::File> ahead =
        st.opened_ahead ? st.opened_ahead->take(host_path) : nullptr;
    if (ahead && ahead->fd.valid()) {
        // The path may name another file by now, or the file may have changed since: then it
        // is taken as it is now, as if nothing had been done ahead.
        struct stat now {};
        if (::lstat(host_path.c_str(), &now) == 0 && now.st_dev == ahead->status.st_dev &&
            now.st_ino == ahead->status.st_ino) {
            if (same_status(now, ahead->status)) {
                status = ahead->status;
                st.handed_out_fd = ahead->fd.release();
                st.handed_out = std::move(ahead);
                return st.handed_out_fd;
            }
            status = now;
            const int fd = ahead->fd.release();
            give_back_block(std::move(ahead));
            return fd;
        }
    }
    // Not opened ahead, or not openable then: the host says now why not.
    give_back_block(std::move(ahead));
    const int fd = ::open(host_path.c_str(), detail::HostReadFlags);
    if (fd < 0) return -1;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool last_read_changed() {
    return state().last_read_changed;
}

Result close(uint16_t handle) {
    if (Error fault; detail::take_fault(Call::Close, fault)) return {fault};
    OpenFile* file = file_of(handle);
    if (file == nullptr) return {Error::InvalidHandle};
    Error error = Error::None;
    if (file->kind == FileKind::Host) {
        if (file->behind != 0) error = detail::settle_writes(*file);
        // DOS stamps a file when it is closed; a stamp set through the handle wins. The stamp
        // is on the file already unless it was written after.
        if (file->time_set && file->written_since_stamp) {
            const int64_t seconds = detail::unpack_to_host_time(file->date, file->time);
            const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
            ::futimens(file->fd, times);
        }
        // A written file gets the archive bit; one with no stored bits has it already.
        if (file->written && !file->archive_stored) {
            uint8_t stored = 0;
            if (detail::load_extended_attributes(file->fd, stored) &&
                (stored & attr::Archive) == 0) {
                detail::store_extended_attributes(file->fd,
                                                  static_cast<uint8_t>(stored | attr::Archive));
            }
        }
        if ((file->mode & AccessMask) == OpenRead && file->identity_known) {
            struct stat now {};
            const struct stat& opened = file->status;
            state().last_read_changed =
                ::fstat(file->fd, &now) == 0 &&
                (now.st_size != opened.st_size || !detail::same_time(now.st_mtim, opened.st_mtim) ||
                 !detail::same_time(now.st_ctim, opened.st_ctim));
            if (state().remembering_reads)
                state().read_stamps[{file->device, file->inode}] = {opened.st_mtim, opened.st_size,
                                                                    opened.st_ctim};
        }
        if (file->opened_ahead && state().opened_ahead)
            state().opened_ahead->close_later(file->fd);
        else if ((file->unnamed == 0 || !detail::hold_unnamed_fd(file->unnamed, file->fd)) &&
                 ::close(file->fd) != 0 && error == Error::None)
            error = detail::error_from_errno(errno);
        if (state().read_ahead.handle == handle) drop_read_ahead();
    }
    *file = OpenFile{};
    return {error};
}

Result read(uint16_t handle, void* buffer, uint16_t count) {
    if (Error fault; detail::take_fault(Call::Read, fault)) return {fault};
    OpenFile* file = file_of(handle);
    if (file == nullptr) return {Error::InvalidHandle};
    if (!can_read(file->mode)) return {Error::AccessDenied};
    auto* bytes = static_cast<uint8_t*>(buffer);
    switch (file->kind) {
    case FileKind::Device:
        return {Error::None, 0}; // never waits for a keyboard
    case FileKind::Host: {
        if (file->behind != 0) {
            if (const Error error = detail::settle_writes(*file); error != Error::None)
                return {error};
        }
        uint32_t done = 0;
        if ((file->mode & AccessMask) == OpenRead) {
            done = take_read_ahead(handle, file->host_position, bytes, count);
            if (done < count && !read_ahead_ends_at(handle, file->host_position + done) &&
                count - done < ReadAhead::Bytes) {
                if (const Result filled =
                        fill_read_ahead(handle, *file, file->host_position + done);
                    !filled.ok()) {
                    if (done == 0) return filled;
                } else {
                    done += take_read_ahead(handle, file->host_position + done, bytes + done,
                                            count - done);
                }
            }
        }
        if (done < count && !read_ahead_ends_at(handle, file->host_position + done)) {
            const Result rest =
                read_host(file->fd, bytes + done, count - done, file->host_position + done);
            if (!rest.ok() && done == 0) return rest;
            done += rest.value;
        }
        file->host_position += done;
        return {Error::None, done};
    }
    case FileKind::Floppy: {
        uint32_t done = 0;
        const Error error =
            file->volume->read(file->clusters, file->size, file->position, bytes, count, done);
        if (error != Error::None) return {error};
        file->position += done;
        return {Error::None, done};
    }
    case FileKind::Free:
        break;
    }
    return {Error::InvalidHandle};
}

Result write(uint16_t handle, const void* buffer, uint16_t count) {
    if (Error fault; detail::take_fault(Call::Write, fault)) return {fault};
    OpenFile* file = file_of(handle);
    if (file == nullptr) return {Error::InvalidHandle};
    if (file->kind == FileKind::Device) {
        if (handle == 1 || handle == 2) {
            const ssize_t put = ::write(handle, buffer, count);
            if (put < 0) return {detail::error_from_errno(errno)};
            return {Error::None, static_cast<uint32_t>(put)};
        }
        return {Error::None, count};
    }
    if (file->kind != FileKind::Host || !can_write(file->mode)) return {Error::AccessDenied};
    file->written = true;
    file->written_since_stamp = true;
    forget_statuses_of(*file);
    drop_read_ahead();
    if (file->behind != 0 && count != 0) {
        const Result taken =
            detail::write_behind(*file, static_cast<const uint8_t*>(buffer), count);
        file->host_position += taken.value;
        return taken;
    }
    if (file->behind != 0) {
        if (const Error error = detail::settle_writes(*file); error != Error::None) return {error};
    }
    if (count == 0) {
        // A write of nothing sets the end of the file at the current position.
        if (::ftruncate(file->fd, file->host_position) != 0)
            return {detail::error_from_errno(errno)};
        return {Error::None, 0};
    }
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        const ssize_t put =
            ::pwrite(file->fd, bytes + done, count - done, file->host_position + done);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) {
            // A full disk is a short count, not an error; the host's reason is kept all the same.
            if (done > 0 || detail::is_refused_write(errno)) {
                detail::note_host_error(errno, Error::None);
                break;
            }
            return {detail::error_from_errno(errno)};
        }
        if (put == 0) break;
        done += static_cast<uint32_t>(put);
    }
    file->host_position += done;
    return {Error::None, done};
}

Result seek(uint16_t handle, int32_t offset, SeekOrigin origin) {
    if (Error fault; detail::take_fault(Call::Seek, fault)) return {fault};
    OpenFile* file = file_of(handle);
    if (file == nullptr) return {Error::InvalidHandle};
    if (static_cast<uint8_t>(origin) > static_cast<uint8_t>(SeekOrigin::End)) {
        return {Error::InvalidFunction};
    }
    switch (file->kind) {
    case FileKind::Device:
        return {Error::None, 0};
    case FileKind::Host: {
        // The position is ours; only the end needs the host.
        int64_t base = origin == SeekOrigin::Start ? 0 : file->host_position;
        if (origin == SeekOrigin::End) {
            if (file->behind != 0) {
                if (const Error error = detail::settle_writes(*file); error != Error::None)
                    return {error};
            }
            struct stat status {};
            if (!detail::status_of_open_file(*file, status))
                return {detail::error_from_errno(errno)};
            base = status.st_size;
        }
        const int64_t position = base + offset;
        if (position < 0) return {detail::error_from_errno(EINVAL)};
        file->host_position = position;
        if (position > int64_t{MaximumPosition}) return {Error::InvalidFunction};
        return {Error::None, static_cast<uint32_t>(position)};
    }
    case FileKind::Floppy: {
        const int64_t base = origin == SeekOrigin::Start     ? 0
                             : origin == SeekOrigin::Current ? file->position
                                                             : file->size;
        const int64_t position = base + offset;
        if (position < 0 || position > int64_t{MaximumPosition}) return {Error::InvalidAccess};
        file->position = static_cast<uint32_t>(position);
        return {Error::None, file->position};
    }
    case FileKind::Free:
        break;
    }
    return {Error::InvalidHandle};
}

Result remove(const char* path) {
    if (Error fault; detail::take_fault(Call::Remove, fault)) return {fault};
    detail::DosPath parsed;
    if (const Error error = detail::parse_path(path, parsed); error != Error::None) return {error};
    if (detail::is_floppy(parsed.drive)) return {refuse_floppy_change(parsed.drive)};
    if (parsed.components.empty()) return {Error::AccessDenied};
    if (detail::is_unnamed(parsed)) {
        detail::drop_unnamed(parsed);
        return {};
    }
    detail::HostPath resolved;
    if (const Error error = detail::resolve_existing(parsed, resolved); error != Error::None)
        return {error};
    struct stat status {};
    if (resolved.confined()) {
        status = resolved.status;
    } else if (::lstat(resolved.host.c_str(), &status) != 0) {
        return {detail::error_from_errno(errno)};
    }
    if (S_ISDIR(status.st_mode) || host_is_read_only(status)) return {Error::AccessDenied};
    const int removed = resolved.confined()
                            ? ::unlinkat(resolved.parent.get(), resolved.name.c_str(), 0)
                            : ::unlink(resolved.host.c_str());
    if (removed != 0) return {detail::error_from_errno(errno)};
    return {};
}

Result make_directory(const char* path) {
    detail::DosPath parsed;
    if (const Error error = detail::parse_path(path, parsed); error != Error::None) return {error};
    if (detail::is_floppy(parsed.drive)) return {refuse_floppy_change(parsed.drive)};
    if (parsed.components.empty()) return {Error::AccessDenied};
    // Beneath a restore target names are taken exactly, wildcard characters included.
    if (!detail::is_confined(parsed.drive) && detail::has_wildcards(parsed.components.back())) {
        return {Error::AccessDenied};
    }
    if (detail::is_null(parsed.drive)) return {};
    // The host reports a name that is taken itself (EEXIST), as DOS's access denied.
    detail::HostPath resolved;
    if (const Error error = detail::resolve_host(parsed, resolved, detail::Lookup::Unchecked);
        error != Error::None) {
        return {error};
    }
    const int made = resolved.confined()
                         ? ::mkdirat(resolved.parent.get(), resolved.name.c_str(), NewDirectoryMode)
                         : ::mkdir(resolved.host.c_str(), NewDirectoryMode);
    if (made != 0) {
        const Error error = detail::error_from_errno(errno);
        return {error == Error::FileExists ? Error::AccessDenied : error};
    }
    return {};
}

Result rename(const char* from, const char* to, bool replace) {
    detail::DosPath parsed_from, parsed_to;
    if (const Error error = detail::parse_path(from, parsed_from); error != Error::None)
        return {error};
    if (const Error error = detail::parse_path(to, parsed_to); error != Error::None) return {error};
    if (parsed_from.drive != parsed_to.drive) return {Error::InvalidDrive};
    if (detail::is_floppy(parsed_from.drive)) return {refuse_floppy_change(parsed_from.drive)};
    if (parsed_from.components.empty() || parsed_to.components.empty())
        return {Error::AccessDenied};
    // The host itself reports a target that is there (the rename replaces nothing unless asked)
    // and, on a confined drive, where names are exact, a source that is not.
    const bool confined = detail::is_confined(parsed_from.drive);
    detail::HostPath source, target;
    if (const Error error = detail::resolve_host(
            parsed_from, source, confined ? detail::Lookup::Unchecked : detail::Lookup::Existing);
        error != Error::None) {
        return {error};
    }
    if (!confined && !source.exists) return {Error::FileNotFound};
    if (const Error error = detail::resolve_host(parsed_to, target, detail::Lookup::Unchecked);
        error != Error::None) {
        return {error};
    }
    if (detail::is_unnamed(parsed_from))
        return {detail::name_unnamed(parsed_from, target, replace)};
    const int from_directory = source.confined() ? source.parent.get() : AT_FDCWD;
    const int to_directory = target.confined() ? target.parent.get() : AT_FDCWD;
    const std::string& from_name = source.confined() ? source.name : source.host;
    const std::string& to_name = target.confined() ? target.name : target.host;
    const int renamed =
        replace ? ::renameat(from_directory, from_name.c_str(), to_directory, to_name.c_str())
                : detail::rename_without_replacing(from_directory, from_name.c_str(), to_directory,
                                                   to_name.c_str());
    if (renamed != 0) return {detail::error_from_errno(errno)};
    return {};
}

Result create_unique(char* path, size_t capacity, uint16_t attributes) {
    if (Error fault; detail::take_fault(Call::Create, fault)) return {fault};
    if (attributes & ~CreatableAttributes) return {Error::AccessDenied};
    const size_t length = ::strnlen(path, capacity);
    // The name DOS appends must fit the caller's buffer with its terminator.
    if (length + UniqueNameLength + 1 > capacity) return {Error::PathNotFound};
    const std::string directory(path, length);
    detail::DosPath parsed;
    const std::string probe = directory + "X";
    if (const Error error = detail::parse_path(probe.c_str(), parsed); error != Error::None) {
        return {error};
    }
    if (detail::is_floppy(parsed.drive)) return {refuse_floppy_change(parsed.drive)};
    State& st = state();
    for (int attempt = 0; attempt < UniqueNameTries; ++attempt) {
        if (st.unique_counter == 0) {
            st.unique_counter =
                static_cast<uint32_t>(::time(nullptr)) ^ (static_cast<uint32_t>(::getpid()) << 16);
        }
        char name[UniqueNameLength + 1];
        std::snprintf(name, sizeof name, "%08X", st.unique_counter);
        st.unique_counter += 0x9E3779B1u;
        parsed.components.back() = name;
        detail::HostPath resolved;
        if (const Error error = detail::resolve_host(parsed, resolved, detail::Lookup::Unchecked);
            error != Error::None) {
            return {error};
        }
        const Result result =
            create_host_file(resolved, attributes, Making::Exclusive, UniqueFileMode);
        if (result.error == Error::FileExists) continue;
        if (result.ok()) std::memcpy(path + length, name, UniqueNameLength + 1);
        return result;
    }
    return {Error::AccessDenied};
}

} // namespace dos
