// Files made without a name: a restored file is written into a file the host holds unnamed
// and gets its name only once it is whole and checked, in one call that also refuses a name
// that is taken. That spares the temporary name a rename would need, and a file left behind
// by a run that dies is dropped by the host instead of lingering in the folder.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/dos/dos_internal.h"

namespace dos {

using detail::state;

namespace {

std::string key_of(const detail::DosPath& path) {
    std::string key(1, static_cast<char>('A' + path.drive));
    for (const std::string& component : path.components)
        key += '\\' + component;
    return key;
}

std::vector<UnnamedFile>::iterator held(const detail::DosPath& path) {
    std::vector<UnnamedFile>& files = state().unnamed_files;
    if (files.empty()) return files.end();
    const std::string key = key_of(path);
    return std::find_if(files.begin(), files.end(),
                        [&](const UnnamedFile& file) { return file.path == key; });
}

// The fd of a held file: its own once its DOS handle is closed, else that handle's.
int fd_of(const UnnamedFile& file) {
    if (file.fd.valid()) return file.fd.get();
    for (const OpenFile& open : state().files) {
        if (open.kind == FileKind::Host && open.unnamed == file.serial) return open.fd;
    }
    return -1;
}

// Links the file under a name in a folder; the host refuses a name that is taken (EEXIST).
// Linking by the handle alone needs a privilege; without it the file's /proc entry serves.
int link_into(const UnnamedFile& file, int folder, const char* name) {
    State& st = state();
    const int fd = fd_of(file);
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (!st.naming_by_handle_refused) {
        if (::linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0) return 0;
        // Without the privilege the host answers as if the empty path named nothing.
        if (errno != ENOENT && errno != EPERM) return -1;
    }
    char proc_path[32];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    const int linked = ::linkat(AT_FDCWD, proc_path, folder, name, AT_SYMLINK_FOLLOW);
    if (linked == 0) st.naming_by_handle_refused = true;
    return linked;
}

} // namespace

namespace detail {

int make_unnamed(const DosPath& path, const HostPath& resolved, mode_t mode, uint32_t& serial) {
    const int fd = ::openat(resolved.parent.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    State& st = state();
    if (++st.last_unnamed_serial == 0) ++st.last_unnamed_serial;
    UnnamedFile file;
    file.serial = serial = st.last_unnamed_serial;
    file.path = key_of(path);
    file.parent = resolved.parent;
    file.name = resolved.name;
    if (auto there = held(path); there != state().unnamed_files.end())
        *there = std::move(file);
    else
        state().unnamed_files.push_back(std::move(file));
    return fd;
}

bool hold_unnamed_fd(uint32_t serial, int fd) {
    std::vector<UnnamedFile>& files = state().unnamed_files;
    const auto file = std::find_if(files.begin(), files.end(),
                                   [&](const UnnamedFile& held) { return held.serial == serial; });
    if (file == files.end()) return false;
    file->fd.reset(fd);
    return true;
}

bool is_unnamed(const DosPath& path) {
    return held(path) != state().unnamed_files.end();
}

Error name_unnamed(const DosPath& from, const HostPath& target, bool replace) {
    const auto file = held(from);
    if (file == state().unnamed_files.end()) return Error::FileNotFound;
    const int folder = target.parent.get();
    if (!replace) {
        if (link_into(*file, folder, target.name.c_str()) != 0) return error_from_errno(errno);
    } else {
        // A link never replaces: the file is named under the name it was made under, which
        // the caller chose free, and that name then replaces the target whole.
        const int made_in = file->parent.get();
        const char* made_as = file->name.c_str();
        if (link_into(*file, made_in, made_as) != 0) return error_from_errno(errno);
        if (::renameat(made_in, made_as, folder, target.name.c_str()) != 0) {
            const Error error = error_from_errno(errno);
            ::unlinkat(made_in, made_as, 0);
            return error;
        }
    }
    state().unnamed_files.erase(file);
    return Error::None;
}

void drop_unnamed(const DosPath& path) {
    if (const auto file = held(path); file != state().unnamed_files.end())
        state().unnamed_files.erase(file);
}

void forget_unnamed_files(uint8_t drive) {
    State& st = state();
    st.unnamed_drives[drive] = false;
    std::erase_if(st.unnamed_files, [&](const UnnamedFile& file) {
        return file.path[0] == static_cast<char>('A' + drive);
    });
}

} // namespace detail

bool make_files_unnamed(char letter) {
    const int drive = std::toupper(static_cast<unsigned char>(letter)) - 'A';
    if (drive < FloppyDrives || drive >= DriveCount ||
        !detail::is_confined(static_cast<uint8_t>(drive)))
        return false;
    state().unnamed_drives[static_cast<size_t>(drive)] = true;
    return true;
}

} // namespace dos
