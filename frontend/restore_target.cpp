#include "frontend/restore_target.h"

#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "platform/dos/dos.h"
#include "platform/dos/dos_state.h"

namespace frontend {

namespace fs = std::filesystem;

namespace {

constexpr char TargetDrive = 'R';
constexpr int DamagedNameTries = 100;
constexpr int BesideNameTries = 100;
constexpr int TemporaryNameTries = 1000;

std::string reason_of(int error) {
    return error == 0 ? std::string("unknown error") : std::string(std::strerror(error));
}

} // namespace

std::optional<std::vector<std::string>> target_components(const std::string& stored_name) {
    std::string name = stored_name;
    if (name.size() >= 2 && name[1] == ':') name = name.substr(2);
    std::vector<std::string> parts;
    std::string part;
    auto take = [&] {
        if (part == "..") return false;
        if (!part.empty() && part != ".") parts.push_back(part);
        part.clear();
        return true;
    };
    for (char c : name) {
        if (c == '\\' || c == '/') {
            if (!take()) return std::nullopt;
        } else if (c == '\0') {
            return std::nullopt;
        } else {
            part += c;
        }
    }
    if (!take() || parts.empty()) return std::nullopt;
    return parts;
}

std::string host_reason() {
    return reason_of(dos::last_host_error());
}

std::optional<std::string> TargetFolder::open(const std::string& host_root) {
    root_ = host_root;
    // The folder is made only when the first file lands, so that a run that ends before it
    // leaves nothing behind; what would stop it is found now. A folder that cannot be written
    // fails every file the same way: said once, up front.
    std::error_code ec;
    fs::path existing = host_root;
    while (!fs::exists(existing, ec) && existing.has_relative_path())
        existing = existing.parent_path();
    if (!fs::is_directory(existing, ec))
        return "cannot restore into '" + existing.string() + "': " + reason_of(ENOTDIR);
    if (::access(existing.c_str(), W_OK | X_OK) != 0)
        return "cannot write in '" + existing.string() + "': " + reason_of(errno);
    return std::nullopt;
}

std::optional<std::string> TargetFolder::prepare() {
    if (mapped_) return std::nullopt;
    std::error_code ec;
    fs::create_directories(root_, ec);
    if (ec) return "cannot make the folder '" + root_ + "': " + ec.message();
    if (!dos::map_confined_drive(TargetDrive, root_))
        return "cannot restore into '" + root_ + "': " + reason_of(errno);
    // Expansion goes on while the host takes the bytes; a file is moved into place only after
    // its close, which tells of any write that failed.
    dos::write_files_behind(TargetDrive);
    // A file has no name in its folder until it is moved into place or kept as damaged.
    dos::make_files_unnamed(TargetDrive);
    mapped_ = true;
    case_rule_ = case_rule_of_target();
    return std::nullopt;
}

std::string TargetFolder::dos_of(const std::vector<std::string>& parts, size_t count) const {
    std::string path = std::string(1, TargetDrive) + ":";
    for (size_t i = 0; i < count; ++i)
        path += "\\" + parts[i];
    return path;
}

std::optional<TargetFolder::Place> TargetFolder::place_of(const std::string& stored_name) const {
    auto parts = target_components(stored_name);
    if (!parts) return std::nullopt;
    Place place;
    place.dos = dos_of(*parts, parts->size());
    place.host = root_;
    for (const std::string& part : *parts)
        place.host += (place.host == "/" ? "" : "/") + part;
    place.parts = std::move(*parts);
    return place;
}

std::string TargetFolder::host_of(const std::vector<std::string>& parts, size_t count) const {
    std::string host = root_;
    for (size_t i = 0; i < count; ++i)
        host += (host == "/" ? "" : "/") + parts[i];
    return host;
}

// How many folders on the place's way the last file's folders share: those are there.
size_t TargetFolder::shared_with_prepared(const Place& place) const {
    const size_t depth = place.parts.size() - 1;
    size_t shared = 0;
    while (shared < std::min(depth, prepared_parts_.size()) &&
           prepared_parts_[shared] == place.parts[shared])
        ++shared;
    return shared;
}

TargetFolder::Found TargetFolder::what_is_at(const Place& place) {
    const std::string folder = dos_of(place.parts, place.parts.size() - 1);
    if (folder == missing_folder_) return Found::Nothing;
    if (made_folders_.contains(folder)) {
        if (made_folders_.contains(place.dos)) return Found::Folder;
        if (!restored_.contains(place.host)) return Found::Nothing;
    }
    const dos::Result found = dos::get_attributes(place.dos.c_str());
    if (found.ok()) return (found.value & dos::attr::Directory) ? Found::Folder : Found::File;
    return found.error == dos::Error::AccessDenied ? Found::Refused : Found::Nothing;
}

namespace {

// The name with each ASCII letter in the other case; the name itself when it has none.
std::string other_case(const std::string& name) {
    std::string turned = name;
    for (char& c : turned) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return turned;
}

std::string lower_case(std::string name) {
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
}

} // namespace

TargetFolder::CaseRule TargetFolder::case_rule_of_target() const {
    struct statfs kind {};
    if (::statfs(root_.c_str(), &kind) != 0) return CaseRule::PerFolder;
    switch (static_cast<unsigned long>(kind.f_type)) {
    case 0x4d44:     // FAT
    case 0x2011BAB0: // exFAT
    // Those whose look-ups may answer from a cache that a rename left stale, so that no look
    // tells them apart: taken as the ones that take names in any case (a FAT volume in user
    // space is one), since two names kept apart there cost a file named, not one lost.
    case 0x65735546: // FUSE
    case 0xFF534D42: // SMB
    case 0xFE534D42: // SMB2
        return CaseRule::AnyCase;
    default:
        return CaseRule::PerFolder;
    }
}

void TargetFolder::note_restored(const Place& place) {
    restored_.insert(place.host);
    if (case_rule_ == CaseRule::AnyCase) {
        restored_in_case_blind_folders_.insert(lower_case(place.host));
        return;
    }
    const size_t slash = place.host.rfind('/');
    const std::string folder = place.host.substr(0, slash);
    if (case_aware_folders_.contains(folder)) return;
    if (!case_blind_folders_.contains(folder)) {
        const std::string name = place.host.substr(slash + 1);
        const std::string turned = other_case(name);
        if (turned == name) return; // no letters to tell by: the next file's name may have some
        // The file found under the other letters is this one: the same inode, or (where the
        // file system makes up inodes per name) the same size and time just given it.
        struct stat restored {
        }, found{};
        const bool blind =
            ::lstat((folder + "/" + turned).c_str(), &found) == 0 &&
            ::lstat(place.host.c_str(), &restored) == 0 &&
            ((found.st_dev == restored.st_dev && found.st_ino == restored.st_ino) ||
             (found.st_size == restored.st_size && found.st_mtime == restored.st_mtime));
        (blind ? case_blind_folders_ : case_aware_folders_).insert(folder);
        if (!blind) return;
    }
    restored_in_case_blind_folders_.insert(lower_case(place.host));
}

bool TargetFolder::restored_under_another_name(const Place& place) const {
    return !restored_in_case_blind_folders_.empty() && !restored_.contains(place.host) &&
           restored_in_case_blind_folders_.contains(lower_case(place.host));
}

bool TargetFolder::found_under_other_letters(const Place& place) {
    if (case_rule_ != CaseRule::AnyCase) return false;
    // Each name on the way, folders included, as the host lists it in the folder above.
    constexpr size_t KeptListings = 32;
    for (size_t count = place.parts.size(); count > 0; --count) {
        const std::string folder = host_of(place.parts, count - 1);
        auto listed = listings_.find(folder);
        if (listed == listings_.end()) {
            if (listings_.size() == KeptListings) listings_.clear();
            std::set<std::string> names;
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(folder, ec))
                names.insert(entry.path().filename().string());
            listed = listings_.emplace(folder, std::move(names)).first;
        }
        if (!listed->second.contains(place.parts[count - 1])) return true;
    }
    return false;
}

std::optional<std::string> TargetFolder::make_folders(const Place& place) {
    // Files come folder by folder: a folder made or found for the file before is there still,
    // and so are the folders on its way that the new one shares.
    const size_t depth = place.parts.size() - 1;
    const std::string wanted = dos_of(place.parts, depth);
    if (wanted == prepared_folder_) return std::nullopt;
    if (made_folders_.contains(wanted)) {
        prepare_done(place);
        return std::nullopt;
    }
    if (wanted != missing_folder_) {
        if (const dos::Result there = dos::get_attributes(wanted.c_str());
            there.ok() && (there.value & dos::attr::Directory)) {
            prepare_done(place);
            return std::nullopt;
        }
    }
    for (size_t count = shared_with_prepared(place) + 1; count < place.parts.size(); ++count) {
        const std::string folder = dos_of(place.parts, count);
        if (made_folders_.contains(folder)) continue;
        const dos::Result made = dos::make_directory(folder.c_str());
        if (made.ok()) {
            made_folders_.insert(folder);
            continue;
        }
        const int error = dos::last_host_error();
        const dos::Result there = dos::get_attributes(folder.c_str());
        if (there.ok() && (there.value & dos::attr::Directory)) continue;
        const std::string host = host_of(place.parts, count);
        if (there.ok())
            return "cannot make the folder '" + host + "': a file of that name is in the way";
        if (there.error == dos::Error::AccessDenied)
            return "refused: '" + host + "' is a symbolic link";
        return "cannot make the folder '" + host + "': " + reason_of(error);
    }
    prepare_done(place);
    return std::nullopt;
}

std::optional<TargetFolder::Unwritable> TargetFolder::unwritable_folder_of(const Place& place) {
    const size_t depth = place.parts.size() - 1;
    const std::string folder = dos_of(place.parts, depth);
    // This run writes in the folders it made.
    if (folder == prepared_folder_ || made_folders_.contains(folder)) return std::nullopt;
    const std::string parent = fs::path(place.host).parent_path().string();
    if (const auto known = unwritable_.find(parent); known != unwritable_.end())
        return Unwritable{known->second.first, known->second.second, false};
    // The deepest folder on the way that is there is the one the file or its folders go in:
    // looked for from the file up, to a folder the last file went in or this run made.
    size_t there = depth;
    bool known_writable = false;
    for (const size_t shared = shared_with_prepared(place);; --there) {
        // The folder the last file went in was found writable, and this run writes in the
        // folders it made.
        if (there == shared) {
            known_writable = !prepared_folder_.empty() && shared == prepared_parts_.size();
            break;
        }
        const std::string way = dos_of(place.parts, there);
        if (made_folders_.contains(way)) {
            known_writable = true;
            break;
        }
        const dos::Result found = dos::get_attributes(way.c_str());
        if (found.ok() && (found.value & dos::attr::Directory)) break;
        if (there == depth &&
            (found.error == dos::Error::FileNotFound || found.error == dos::Error::PathNotFound))
            missing_folder_ = way;
    }
    const std::string deepest = host_of(place.parts, there);
    if (known_writable || ::access(deepest.c_str(), W_OK | X_OK) == 0) return std::nullopt;
    const std::string reason = reason_of(errno);
    unwritable_[parent] = {deepest, reason};
    return Unwritable{deepest, reason, told_unwritable_.insert(deepest).second};
}

void TargetFolder::prepare_done(const Place& place) {
    prepared_parts_.assign(place.parts.begin(), place.parts.end() - 1);
    prepared_folder_ = dos_of(place.parts, prepared_parts_.size());
    missing_folder_.clear();
}

std::string TargetFolder::temporary_name(const Place& place) {
    if (next_temporary_ == 0)
        next_temporary_ =
            static_cast<uint32_t>(::time(nullptr)) ^ (static_cast<uint32_t>(::getpid()) << 12);
    const std::string folder = dos_of(place.parts, place.parts.size() - 1);
    // In a folder this run made, a name is free unless this run put a file under it: the
    // earlier temporary names are moved away, so only the files restored there count.
    const bool made_here = made_folders_.contains(folder);
    const std::string host_folder = host_of(place.parts, place.parts.size() - 1);
    std::string name;
    for (int attempt = 0; attempt < TemporaryNameTries; ++attempt) {
        char text[16];
        std::snprintf(text, sizeof text, ".qv%08X", next_temporary_);
        next_temporary_ += 0x9E3779B1u;
        name = folder + "\\" + text;
        if (made_here ? !restored_.contains(host_folder + (host_folder == "/" ? "" : "/") + text)
                      : dos::get_attributes(name.c_str()).error == dos::Error::FileNotFound)
            break;
    }
    return name;
}

bool TargetFolder::commit(const std::string& temporary, const Place& place, bool replace) const {
    return dos::rename(temporary.c_str(), place.dos.c_str(), replace).ok();
}

std::optional<std::string> TargetFolder::keep_damaged(const std::string& temporary,
                                                      const Place& place) const {
    for (int number = 1; number <= DamagedNameTries; ++number) {
        const std::string suffix = number == 1 ? ".damaged" : ".damaged." + std::to_string(number);
        const dos::Result moved = dos::rename(temporary.c_str(), (place.dos + suffix).c_str());
        if (moved.ok()) return place.host + suffix;
        if (moved.error != dos::Error::FileExists) break;
    }
    return std::nullopt;
}

std::optional<TargetFolder::Place> TargetFolder::place_beside(const Place& place) {
    for (int number = 2; number <= BesideNameTries; ++number) {
        Place beside = place;
        beside.parts.back() += "." + std::to_string(number);
        beside.dos += "." + std::to_string(number);
        beside.host += "." + std::to_string(number);
        if (!restored_this_run(beside) && what_is_at(beside) == Found::Nothing) return beside;
    }
    return std::nullopt;
}

void TargetFolder::discard(const std::string& temporary) {
    // A file restored read-only is made so at once; DOS removes only writable files, though
    // a file without a name goes whatever its attributes.
    if (dos::remove(temporary.c_str()).error != dos::Error::AccessDenied) return;
    dos::set_attributes(temporary.c_str(), 0);
    dos::remove(temporary.c_str());
}

} // namespace frontend
