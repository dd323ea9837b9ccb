// A rename that must replace no file. The host's no-replace flag does it in one call, but some
// file systems refuse the flag (FUSE ones among them); a link under the new name refuses a
// taken name as well, and where links are refused too, the name is checked just before a
// plain rename. The way the host refused is not tried again in the run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/dos/dos_internal.h"

namespace dos::detail {

namespace {

// The call is refused as such, for any file: the way does not work on this file system.
bool refused_flag(int error) {
    return error == EINVAL || error == ENOSYS;
}
bool refused_links(int error) {
    return error == EPERM || error == EOPNOTSUPP || error == ENOSYS;
}

// A folder cannot be linked, and a folder moved into itself is refused with EINVAL: a folder's
// refusal says nothing of the way.
bool is_folder(int folder, const char* name) {
    struct stat status {};
    return ::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
}

int move_by_link(int from_folder, const char* from, int to_folder, const char* to) {
    if (::linkat(from_folder, from, to_folder, to, 0) != 0) return -1;
    if (::unlinkat(from_folder, from, 0) == 0) return 0;
    const int refused = errno;
    ::unlinkat(to_folder, to, 0);
    errno = refused;
    return -1;
}

// Nothing on such a file system can keep another program from making a file under the name
// between the check and the rename, which then replaces that file.
int move_if_free(int from_folder, const char* from, int to_folder, const char* to) {
    struct stat status {};
    if (::fstatat(to_folder, to, &status, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    if (errno != ENOENT) return -1;
    return ::renameat(from_folder, from, to_folder, to);
}

} // namespace

int rename_without_replacing(int from_folder, const char* from, int to_folder, const char* to) {
    NoReplaceRename& way = state().no_replace_rename;
    if (way == NoReplaceRename::Flag) {
        if (::renameat2(from_folder, from, to_folder, to, RENAME_NOREPLACE) == 0) return 0;
        if (!refused_flag(errno)) return -1;
        if (is_folder(from_folder, from)) return move_if_free(from_folder, from, to_folder, to);
        way = NoReplaceRename::Link;
    }
    if (way == NoReplaceRename::Link) {
        if (move_by_link(from_folder, from, to_folder, to) == 0) return 0;
        if (!refused_links(errno)) return -1;
        if (!is_folder(from_folder, from)) way = NoReplaceRename::CheckedRename;
    }
    return move_if_free(from_folder, from, to_folder, to);
}

} // namespace dos::detail
