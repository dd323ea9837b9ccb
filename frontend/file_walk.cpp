#include "frontend/file_walk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "engine/core/kt_api.h"
#include "frontend/session.h"
#include "platform/dos/dos_state.h"
#include "platform/fat12/fat12_layout.h"

namespace frontend {
namespace {

namespace fs = std::filesystem;

constexpr uint8_t ArchiveAttribute = 0x20;
constexpr int16_t AnyFileAttributes = 0x27; // read-only, hidden, system, archive
constexpr char StoredSeparator = '\\';

constexpr int TmYearBase = 1900;

// Where a host time falls against the years a DOS date holds: the set stores an earlier time
// as the first day, a later one as the last moment.
enum class DosYears : uint8_t { Before, Within, After };

DosYears dos_years_of(time_t when) {
    std::tm local{};
    if (localtime_r(&when, &local) == nullptr) return DosYears::Before;
    const int year = local.tm_year + TmYearBase;
    if (year < fat12::stamp::EpochYear) return DosYears::Before;
    return year > fat12::stamp::LastYear ? DosYears::After : DosYears::Within;
}

// The file's own local day as YYYYMMDD, years held to four digits so that texts compare as
// days do.
std::string host_date_of(time_t when) {
    std::tm local{};
    if (localtime_r(&when, &local) == nullptr) return "00000101";
    const int year = std::clamp(local.tm_year + TmYearBase, 0, 9999);
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d", year, local.tm_mon + 1, local.tm_mday);
    return text;
}

// The archive bit as DOS reports it for the file.
bool archive_bit(const std::string& dos_name) {
    uint8_t record[SearchRecordBytes] = {};
    if (!ZRFINDFIRS(dos_name.c_str(), AnyFileAttributes, record)) return true;
    return (record[kt_dta::Attributes] & ArchiveAttribute) != 0;
}

} // namespace

std::string cannot_be_read(int error_number) {
    return std::string("cannot be read: ") + std::strerror(error_number);
}

fs::path host_absolute(const std::string& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return fs::path(path).lexically_normal();
    fs::path up_to_last_parent, rest;
    bool after_parent = false;
    for (const fs::path& part : absolute) {
        if (part == "..") {
            up_to_last_parent /= rest;
            up_to_last_parent /= part;
            rest.clear();
            after_parent = true;
        } else if (after_parent) {
            rest /= part;
        } else {
            up_to_last_parent /= part;
        }
    }
    if (!after_parent) return absolute.lexically_normal();
    const fs::path reached = fs::canonical(up_to_last_parent, ec);
    // A path that leads nowhere is named as written; reading it tells why.
    if (ec) return absolute.lexically_normal();
    return (reached / rest).lexically_normal();
}

FileWalk::FileWalk(const std::vector<std::string>& paths, Selection selection,
                   const std::vector<std::string>& excluded_host_paths)
    : selection_(std::move(selection)),
      excluded_(excluded_host_paths.begin(), excluded_host_paths.end()) {
    std::vector<fs::path> named;
    for (const auto& p : paths) {
        fs::path clean = host_absolute(p);
        if (!clean.has_filename() && clean != clean.root_path()) clean = clean.parent_path();
        named.push_back(clean);
    }
    // A path named twice, or inside another named folder, is walked once; a long list (a find
    // listing) is looked up by its folders, not compared pair by pair.
    const std::set<fs::path> all(named.begin(), named.end());
    std::set<fs::path> taken;
    Folder bottom;
    for (const auto& path : named) {
        bool covered = taken.contains(path);
        for (fs::path up = path.parent_path(); !covered && up != up.parent_path();
             up = up.parent_path())
            covered = all.contains(up);
        if (!covered && all.contains(path.root_path()) && path != path.root_path()) covered = true;
        if (covered) continue;
        taken.insert(path);
        bottom.entries.push_back({path});
    }
    stack_.push_back(std::move(bottom));
    dos::forget_opened_ahead(); // those of another walk
}

std::vector<Unsaved> FileWalk::take_unsaved() {
    std::vector<Unsaved> taken;
    taken.swap(unsaved_);
    return taken;
}

void FileWalk::not_saved(const fs::path& path, std::string reason) {
    unsaved_.push_back({path.string(), std::move(reason)});
}

std::optional<Candidate> FileWalk::next() {
    while (!stack_.empty()) {
        Folder& top = stack_.back();
        if (top.next == top.entries.size()) {
            stack_.pop_back();
            continue;
        }
        const Entry entry = top.entries[top.next++];
        if (auto file = consider(entry)) return file;
    }
    return std::nullopt;
}

bool FileWalk::on_current_path(const struct stat& info) const {
    return std::any_of(stack_.begin(), stack_.end(), [&](const Folder& f) {
        return f.device == info.st_dev && f.inode == info.st_ino;
    });
}

// Its entries become the next level of the walk.
void FileWalk::enter_folder(const fs::path& path, const struct stat& info) {
    // What was opened ahead in the folder above is opened again once the walk is back there.
    dos::forget_opened_ahead();
    Folder& above = stack_.back();
    above.ahead = above.next;
    Folder folder;
    folder.device = info.st_dev;
    folder.inode = info.st_ino;
    std::error_code ec;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        // The listing's own type: asked of a link, the host would look at where it leads.
        std::error_code type_ec;
        const bool regular = !it->is_symlink(type_ec) && it->is_regular_file(type_ec);
        folder.entries.push_back({it->path(), regular});
    }
    if (ec)
        not_saved(path, cannot_be_read(ec.value()));
    else if (folder.entries.empty())
        empty_folders_.push_back(path.string());
    std::sort(folder.entries.begin(), folder.entries.end());
    stack_.push_back(std::move(folder));
}

// The files of the folder the walk will open next are opened and read ahead of it, so that
// the host's work on them overlaps the backup's work on the one before. Only files their names
// do not leave out are, and only in a backup that takes files whatever their date and archive
// bit: one that leaves most files out by those would read the first block of each of them.
void FileWalk::open_ahead(Folder& folder) {
    if (selection_.incremental || !selection_.begin_date.empty() || !selection_.end_date.empty())
        return;
    folder.ahead = std::max(folder.ahead, folder.next - 1);
    for (; folder.ahead < folder.entries.size(); ++folder.ahead) {
        const Entry& entry = folder.entries[folder.ahead];
        if (!entry.regular) continue;
        const std::string host = entry.path.string();
        if (excluded_.contains(host) || !selection_.choice.takes(dos_path_of(host))) continue;
        if (!dos::open_ahead(host)) break;
    }
}

// A file the folder's listing calls regular is opened at once and looked at through its fd,
// which DOS then takes over for the backup: one look for each file instead of one for the walk
// and one for the open. Whatever it turns out to be when it cannot be opened so (a link, a
// file that is no longer regular, one the host refuses) is looked at as any entry is.
std::optional<Candidate> FileWalk::consider(const Entry& entry) {
    struct stat info {};
    if (stack_.size() > 1 && entry.regular) {
        open_ahead(stack_.back());
        const int fd = dos::open_host_file(entry.path.string(), info);
        if (fd >= 0) {
            auto file = select(entry.path, info);
            if (file)
                dos::offer_open_file(file->host_path, fd, info);
            else
                ::close(fd);
            return file;
        }
    }
    if (::lstat(entry.path.c_str(), &info) != 0) {
        not_saved(entry.path, cannot_be_read(errno));
        return std::nullopt;
    }
    return select(entry.path, info);
}

// A selected file, or nothing; a folder is entered. A link named on the command line is
// followed, one inside a folder only when the selection says so.
std::optional<Candidate> FileWalk::select(const fs::path& path, struct stat& info) {
    const bool named = stack_.size() == 1;
    if (S_ISLNK(info.st_mode)) {
        if (!named && !selection_.follow_links) {
            not_saved(path, "symbolic link");
            return std::nullopt;
        }
        if (::stat(path.c_str(), &info) != 0) {
            not_saved(path, cannot_be_read(errno));
            return std::nullopt;
        }
        if (S_ISDIR(info.st_mode) && on_current_path(info)) {
            not_saved(path, "symbolic link to a folder that holds it");
            return std::nullopt;
        }
    }
    // An excluded folder is not entered.
    if (S_ISDIR(info.st_mode) && !selection_.choice.enters(dos_path_of(path.string())))
        return std::nullopt;
    const std::string host = path.string();
    if (S_ISDIR(info.st_mode) && !excluded_.contains(host)) {
        enter_folder(path, info);
        return std::nullopt;
    }
    if (excluded_.contains(host)) {
        own_files_left_out_.push_back(host);
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        not_saved(path, "not a regular file");
        return std::nullopt;
    }
    const std::string dos = dos_path_of(host);
    if (!selection_.choice.takes(dos)) return std::nullopt;
    // The stored name joins folders with '\': a Linux name holding one would read back as
    // another path, and could come back over the file that path names.
    if (host.find(StoredSeparator) != std::string::npos) {
        not_saved(path, "name holds '\\', which a set cannot hold (it separates folders there)");
        return std::nullopt;
    }
    if (dos.size() > MaxStoredName) {
        not_saved(path, "name longer than a set can hold (" + std::to_string(dos.size()) +
                            " bytes, at most " + std::to_string(MaxStoredName) + ")");
        return std::nullopt;
    }
    if (static_cast<uint64_t>(info.st_size) > LargestStoredSize) {
        not_saved(path, "4 GiB or larger");
        return std::nullopt;
    }
    if (info.st_size == 0 && !selection_.include_empty) return std::nullopt;
    const std::string written = host_date_of(info.st_mtime);
    if ((!selection_.begin_date.empty() && written < selection_.begin_date) ||
        (!selection_.end_date.empty() && written > selection_.end_date))
        return std::nullopt;
    if (selection_.incremental && !archive_bit(dos)) return std::nullopt;
    switch (dos_years_of(info.st_mtime)) {
    case DosYears::Before:
        ++dated_before_dos_;
        break;
    case DosYears::After:
        ++dated_after_dos_;
        break;
    case DosYears::Within:
        break;
    }
    return Candidate{host, dos};
}

} // namespace frontend
