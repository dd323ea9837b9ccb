// DOS paths onto host paths: parsing against the drive table and current directories,
// then resolving component by component with a case-insensitive retry and 8.3 aliases.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>

#include "platform/dos/dos_internal.h"

namespace dos::detail {

namespace {

constexpr size_t ShortBaseLength = 8;
constexpr size_t ShortExtensionLength = 3;
constexpr size_t AliasBasisLength = 6;
constexpr size_t HostNameLimit = 255;

bool is_short_name_char(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= 'a' && c <= 'z') return true;
    if (c >= '0' && c <= '9') return true;
    return std::strchr("!#$%&'()-@^_`{}~", c) != nullptr && c != 0;
}

char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equal_ignoring_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (upper(a[i]) != upper(b[i])) return false;
    }
    return true;
}

} // namespace

bool is_short_name(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    const size_t dot = name.find('.');
    if (dot != std::string::npos && name.find('.', dot + 1) != std::string::npos) return false;
    const std::string base = name.substr(0, dot);
    const std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
    if (base.empty() || base.size() > ShortBaseLength) return false;
    if (dot != std::string::npos && extension.empty()) return false;
    if (extension.size() > ShortExtensionLength) return false;
    for (char c : name) {
        if (c != '.' && !is_short_name_char(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

namespace {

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
    const size_t dot = name.rfind('.');
    const bool has_extension = dot != std::string::npos && dot > 0;
    std::string basis =
        short_name_part(has_extension ? name.substr(0, dot) : name, AliasBasisLength);
    if (basis.empty()) basis = "_";
    const std::string extension =
        has_extension ? short_name_part(name.substr(dot + 1), ShortExtensionLength) : "";
    for (unsigned number = 1;; ++number) {
        const std::string tail = "~" + std::to_string(number);
        std::string alias = basis.substr(0, ShortBaseLength - tail.size()) + tail;
        if (!extension.empty()) alias += "." + extension;
        if (taken.count(alias) == 0) return alias;
    }
}

std::string join_host(const std::string& directory, const std::string& name) {
    if (!directory.empty() && directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

bool exists(const std::string& host) {
    struct stat status {};
    return ::lstat(host.c_str(), &status) == 0;
}

bool is_valid_component(const std::string& component) {
    if (component.size() > HostNameLimit) return false;
    for (unsigned char c : component) {
        if (c < 0x20 || std::strchr("\"<>|:", c) != nullptr) return false;
    }
    return true;
}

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

} // namespace

std::string trim_dos_blanks(std::string component) {
    while (!component.empty() && component.back() == ' ')
        component.pop_back();
    if (component == "." || component == "..") return component;
    const size_t dot = component.rfind('.');
    if (dot != std::string::npos) {
        size_t start = dot;
        while (start > 0 && component[start - 1] == ' ')
            --start;
        component.erase(start, dot - start);
    }
    while (component.size() > 1 && component.back() == '.')
        component.pop_back();
    return component;
}

std::string upper_case(std::string text) {
    for (char& c : text)
        c = upper(c);
    return text;
}

bool has_wildcards(const std::string& component) {
    return component.find_first_of("*?") != std::string::npos;
}

Error parse_path(const char* path, DosPath& parsed) {
    if (path == nullptr || *path == 0) return Error::PathNotFound;
    State& st = state();
    const char* rest = path;
    parsed.drive = st.current_drive;
    if (std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':') {
        parsed.drive = static_cast<uint8_t>(upper(rest[0]) - 'A');
        rest += 2;
    }
    if (!drive_exists(parsed.drive)) return Error::PathNotFound;
    // Host names may end in blanks or dots and hold any byte but the separators, and a name
    // trimmed after the caller checked it could become "..": on host drives a component is
    // kept as given, and the form without the blanks DOS ignores is only a second try when
    // looking up a name that exists.
    const bool host = !is_floppy(parsed.drive);
    parsed.components.clear();
    if (*rest != '\\' && *rest != '/') {
        const std::string& current = st.current_directories[parsed.drive];
        if (!current.empty()) parsed.components = split_dos(current);
    }
    for (const std::string& raw : split_dos(rest)) {
        if (raw.empty()) continue;
        const std::string component = host ? raw : trim_dos_blanks(raw);
        const bool valid = host ? component.size() <= HostNameLimit : is_valid_component(component);
        if (component.empty() || !valid) return Error::PathNotFound;
        if (component == ".") continue;
        if (component == "..") {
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
        return errno == ENOENT || errno == ENOTDIR ? Error::PathNotFound : error_from_errno(errno);
    }
    std::vector<std::string> host_names;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") host_names.push_back(name);
    }
    ::closedir(directory);
    std::sort(host_names.begin(), host_names.end());
    // Names that are 8.3 already keep their own; the others get aliases that avoid them.
    std::set<std::string> taken;
    std::vector<bool> needs_alias(host_names.size(), true);
    for (size_t i = 0; i < host_names.size(); ++i) {
        if (!is_short_name(host_names[i])) continue;
        if (taken.insert(upper_case(host_names[i])).second) needs_alias[i] = false;
    }
    names.reserve(host_names.size());
    for (size_t i = 0; i < host_names.size(); ++i) {
        std::string alias = upper_case(host_names[i]);
        if (needs_alias[i]) {
            alias = make_alias(host_names[i], taken);
            taken.insert(alias);
        }
        names.push_back({host_names[i], alias});
    }
    return Error::None;
}

// The host name in a directory that a DOS component names as given; empty when there is none.
// directory_status, when given, is a stat of the directory taken in this call.
static std::string find_as_given(const std::string& directory, const struct stat* directory_status,
                                 const std::string& component) {
    // '?' and '*' are ordinary bytes of a Linux name: a host name that is exactly the component
    // is that file, and only otherwise does the component name nothing.
    if (has_wildcards(component)) return exists(join_host(directory, component)) ? component : "";
    // Every alias carries a tilde. Without one the component can only be a host name in
    // another case, which one pass finds without sorting and aliasing the whole directory;
    // each new file of a restore asks this, so the kept listing answers where it can.
    const bool may_be_alias = component.find('~') != std::string::npos;
    struct stat own_status {};
    if (directory_status == nullptr && ::stat(directory.c_str(), &own_status) == 0) {
        directory_status = &own_status;
    }
    NameMatch match;
    if (directory_status != nullptr && match_in_listing(*directory_status, component, match)) {
        if (match.exact) return component;
        if (!may_be_alias) return match.ignoring_case;
    } else {
        if (exists(join_host(directory, component))) return component;
        if (!may_be_alias) {
            return match_by_reading(directory, component, match) ? match.ignoring_case : "";
        }
    }
    std::vector<AliasedName> names;
    if (list_host_directory(directory, names) != Error::None) return "";
    for (const AliasedName& name : names) {
        if (equal_ignoring_case(name.host_name, component)) return name.host_name;
    }
    for (const AliasedName& name : names) {
        if (equal_ignoring_case(name.alias, component)) return name.host_name;
    }
    return "";
}

// The same, and failing that the name without the blanks DOS ignores ("NAME    .EXT").
static std::string find_in_directory(const std::string& directory,
                                     const struct stat* directory_status,
                                     const std::string& component) {
    std::string found = find_as_given(directory, directory_status, component);
    if (!found.empty()) return found;
    const std::string trimmed = trim_dos_blanks(component);
    if (trimmed == component || trimmed.empty() || trimmed == "." || trimmed == "..") return "";
    return find_as_given(directory, directory_status, trimmed);
}

static bool stat_directory(const std::string& host, struct stat& status) {
    return ::stat(host.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

namespace {

std::string join_components(const std::vector<std::string>& components, size_t count) {
    std::string joined;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) joined += '/';
        joined += components[i];
    }
    return joined;
}

// Without openat2 (kernels before 5.6): one directory at a time from the root, none of them
// a link; a link on the way fails as the kernel's refusal would.
int open_directory_by_steps(int root, const std::vector<std::string>& components, size_t count) {
    int current = ::openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (size_t i = 0; i < count && current >= 0; ++i) {
        const int next =
            ::openat(current, components[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int saved = errno;
        struct stat status {};
        if (next < 0 && saved == ENOTDIR &&
            ::fstatat(current, components[i].c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(status.st_mode))
            saved = ELOOP;
        ::close(current);
        current = next;
        errno = saved;
    }
    return current;
}

// The directory of the first `count` components beneath a root handle, refused by the host
// when the path would pass a link or lead above the root.
int open_directory_beneath(int root, const std::vector<std::string>& components, size_t count) {
    if (count == 0) return ::openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (state().without_openat2) return open_directory_by_steps(root, components, count);
    const std::string relative = join_components(components, count);
    open_how how{};
    // No O_NOFOLLOW: with it a link at the end would be opened itself instead of refused.
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != ENOSYS) return -1;
    return open_directory_by_steps(root, components, count);
}

// The folder of a confined drive's first `count` components: a kept one, else opened beneath the
// root and kept.
SharedFd folder_beneath(uint8_t drive, const std::vector<std::string>& components, size_t count) {
    State& st = state();
    for (const ConfinedFolder& kept : st.confined_folders) {
        if (kept.drive == drive && kept.components.size() == count &&
            std::equal(kept.components.begin(), kept.components.end(), components.begin()))
            return kept.fd;
    }
    SharedFd opened(open_directory_beneath(st.confined_roots[drive], components, count));
    if (!opened.valid()) return opened;
    ConfinedFolder& slot = st.confined_folders[st.next_confined_folder];
    st.next_confined_folder = (st.next_confined_folder + 1) % st.confined_folders.size();
    slot = {drive,
            {components.begin(), components.begin() + static_cast<std::ptrdiff_t>(count)},
            opened};
    return opened;
}

// What the status call of a resolved path (its result) says: there, free, or an error.
Error take_status(HostPath& resolved, int result) {
    resolved.exists = result == 0;
    resolved.has_status = result == 0;
    if (result == 0 || errno == ENOENT) return Error::None;
    return error_from_errno(errno);
}

Error resolve_beneath(const DosPath& path, HostPath& resolved, Lookup lookup) {
    State& st = state();
    const std::vector<std::string>& components = path.components;
    const std::string& root = st.host_roots[path.drive];
    const size_t directories = components.empty() ? 0 : components.size() - 1;
    resolved.parent = folder_beneath(path.drive, components, directories);
    if (!resolved.parent.valid()) {
        const int error = errno;
        const Error gave = error == ENOENT || error == ENOTDIR ? Error::PathNotFound
                           : error == ELOOP || error == EXDEV  ? Error::AccessDenied
                                                               : dos_error_of_errno(error);
        note_host_error(error, gave);
        return gave;
    }
    resolved.host =
        components.empty() ? root : join_host(root, join_components(components, components.size()));
    resolved.name = components.empty() ? "." : components.back();
    if (lookup == Lookup::Unchecked) return Error::None;
    return take_status(resolved, ::fstatat(resolved.parent.get(), resolved.name.c_str(),
                                           &resolved.status, AT_SYMLINK_NOFOLLOW));
}

// The last component under its very name: it exists as given or is free. The directories on
// the way are names that exist, found as any lookup finds them.
Error resolve_exactly(const DosPath& path, HostPath& resolved, Lookup lookup) {
    if (path.components.empty()) return resolve_host(path, resolved);
    DosPath directory{path.drive, {path.components.begin(), path.components.end() - 1}};
    HostPath parent;
    if (const Error error = resolve_host(directory, parent); error != Error::None) {
        return error == Error::FileNotFound ? Error::PathNotFound : error;
    }
    struct stat parent_status {};
    if (!parent.exists || status_of(parent, parent_status) != Error::None ||
        !S_ISDIR(parent_status.st_mode)) {
        return Error::PathNotFound;
    }
    resolved.host = join_host(parent.host, path.components.back());
    if (lookup == Lookup::Unchecked) return Error::None;
    return take_status(resolved, ::stat(resolved.host.c_str(), &resolved.status));
}

} // namespace

Error resolve_host(const DosPath& path, HostPath& resolved, Lookup lookup) {
    resolved.has_status = false;
    resolved.exists = false;
    if (is_confined(path.drive)) return resolve_beneath(path, resolved, lookup);
    if (lookup != Lookup::Existing) return resolve_exactly(path, resolved, lookup);
    const std::string& root = state().host_roots[path.drive];
    const std::vector<std::string>& components = path.components;
    const bool plain = std::none_of(components.begin(), components.end(), has_wildcards);
    // Where every directory on the way exists under the very name given, the host walks the
    // path in one look.
    std::string parent = root;
    if (plain && !components.empty()) {
        for (size_t i = 0; i + 1 < components.size(); ++i)
            parent = join_host(parent, components[i]);
        const std::string full = join_host(parent, components.back());
        struct stat parent_status {};
        // New names in a directory whose listing is kept (a restore filling it) are looked up
        // in the listing instead of the host first.
        if (expects_new_names(parent) && stat_directory(parent, parent_status)) {
            NameMatch match;
            if (match_in_listing(parent_status, components.back(), match) &&
                (match.exact || components.back().find('~') == std::string::npos)) {
                resolved.exists = match.exact || !match.ignoring_case.empty();
                resolved.host =
                    match.exact || !resolved.exists ? full : join_host(parent, match.ignoring_case);
                if (match.exact) resolved.has_status = ::stat(full.c_str(), &resolved.status) == 0;
                return Error::None;
            }
        } else if (::stat(full.c_str(), &resolved.status) == 0) {
            resolved.host = full;
            resolved.exists = true;
            resolved.has_status = true;
            return Error::None;
        }
    }
    std::string current = root;
    size_t first = 0;
    struct stat current_status {};
    bool has_current_status = false;
    if (plain && components.size() >= 2 && stat_directory(parent, current_status)) {
        current = std::move(parent);
        has_current_status = true;
        first = components.size() - 1;
    }
    for (size_t i = first; i < components.size(); ++i) {
        const bool last = i + 1 == components.size();
        // A directory on the way that exists under the very name given needs one look only.
        if (!last && !has_wildcards(components[i])) {
            std::string direct = join_host(current, components[i]);
            if (stat_directory(direct, current_status)) {
                current = std::move(direct);
                has_current_status = true;
                continue;
            }
        }
        const std::string name = find_in_directory(
            current, has_current_status ? &current_status : nullptr, components[i]);
        if (name.empty()) {
            if (!last || has_wildcards(components[i])) {
                return last ? Error::FileNotFound : Error::PathNotFound;
            }
            resolved.host = join_host(current, components[i]);
            resolved.exists = false;
            return Error::None;
        }
        current = join_host(current, name);
        has_current_status = false;
        if (!last) {
            if (!stat_directory(current, current_status)) return Error::PathNotFound;
            has_current_status = true;
        }
    }
    resolved.host = current;
    resolved.exists = true;
    return Error::None;
}

std::string direct_host_path(const DosPath& path) {
    std::string host = state().host_roots[path.drive];
    for (const std::string& component : path.components)
        host = join_host(host, component);
    return host;
}

const OpenFile* file_opened_as(const DosPath& path) {
    if (is_confined(path.drive) || is_null(path.drive)) return nullptr;
    const OpenFile* found = nullptr;
    std::string host;
    for (const OpenFile& file : state().files) {
        if (file.kind != FileKind::Host || !file.status_current) continue;
        if (host.empty()) host = direct_host_path(path);
        if (file.host == host) found = &file;
    }
    return found;
}

Error resolve_existing(const DosPath& path, HostPath& resolved) {
    if (const Error error = resolve_host(path, resolved); error != Error::None) return error;
    return resolved.exists ? Error::None : Error::FileNotFound;
}

Error status_of(const HostPath& resolved, struct stat& status) {
    if (resolved.has_status) {
        status = resolved.status;
        return Error::None;
    }
    return ::stat(resolved.host.c_str(), &status) == 0 ? Error::None : error_from_errno(errno);
}

int status_now(const HostPath& resolved, struct stat& status) {
    const int result = resolved.confined() ? ::fstatat(resolved.parent.get(), resolved.name.c_str(),
                                                       &status, AT_SYMLINK_NOFOLLOW)
                                           : ::stat(resolved.host.c_str(), &status);
    return result == 0 ? 0 : errno;
}

} // namespace dos::detail
