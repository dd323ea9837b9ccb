// DOS paths onto host paths: parsing against the drive table and current directories,
// then resolving component by component with a case-insensitive retry and 8.3 aliases.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>

#include "platform/dos_internal.h"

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

// A host name that is already a valid 8.3 name once upper-cased.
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

bool is_directory(const std::string& host) {
    struct stat status {};
    return ::stat(host.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool exists(const std::string& host) {
    struct stat status {};
    return ::lstat(host.c_str(), &status) == 0;
}

// Blanks before the extension and at the end are not part of a DOS name; neither is a
// trailing dot.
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
    parsed.components.clear();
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

// The first host name in the listing's order that equals component but for case; empty when
// there is none.
static std::string find_ignoring_case(const std::string& host_directory, const std::string& component) {
    DIR* directory = ::opendir(host_directory.c_str());
    if (directory == nullptr) return "";
    std::string found;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || !equal_ignoring_case(name, component)) continue;
        if (found.empty() || name < found) found = name;
    }
    ::closedir(directory);
    return found;
}

// The host name in a directory that a DOS component names; empty when there is none.
static std::string find_in_directory(const std::string& directory, const std::string& component) {
    if (has_wildcards(component)) return "";
    if (exists(join_host(directory, component))) return component;
    // Every alias carries a tilde. Without one the component can only be a host name in
    // another case, which one pass finds without sorting and aliasing the whole directory;
    // each new file of a restore asks this, so the cost would grow with the directory.
    if (component.find('~') == std::string::npos) return find_ignoring_case(directory, component);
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

// The host directory of every component but the last, when each of them exists under its
// very name: the host then walks the whole path in one look. Empty otherwise.
static std::string direct_parent(const std::string& root, const DosPath& path) {
    if (path.components.size() < 2) return "";
    std::string parent = root;
    for (size_t i = 0; i + 1 < path.components.size(); ++i) {
        if (has_wildcards(path.components[i])) return "";
        parent = join_host(parent, path.components[i]);
    }
    return is_directory(parent) ? parent : "";
}

Error resolve_host(const DosPath& path, HostPath& resolved) {
    std::string current = state().host_roots[path.drive];
    size_t first = 0;
    if (std::string parent = direct_parent(current, path); !parent.empty()) {
        current = std::move(parent);
        first = path.components.size() - 1;
    }
    for (size_t i = first; i < path.components.size(); ++i) {
        const bool last = i + 1 == path.components.size();
        // A directory on the way that exists under the very name given needs one look only.
        if (!last && !has_wildcards(path.components[i])) {
            std::string direct = join_host(current, path.components[i]);
            if (is_directory(direct)) {
                current = std::move(direct);
                continue;
            }
        }
        const std::string name = find_in_directory(current, path.components[i]);
        if (name.empty()) {
            if (!last || has_wildcards(path.components[i])) {
                return last ? Error::FileNotFound : Error::PathNotFound;
            }
            resolved.host = join_host(current, path.components[i]);
            resolved.exists = false;
            return Error::None;
        }
        current = join_host(current, name);
        if (!last && !is_directory(current)) return Error::PathNotFound;
    }
    resolved.host = current;
    resolved.exists = true;
    return Error::None;
}

} // namespace dos::detail
