#include "frontend/file_walk.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "engine/core/kt_api.h"
#include "frontend/session.h"

namespace frontend {
namespace {

namespace fs = std::filesystem;

constexpr uint8_t ArchiveAttribute = 0x20;
constexpr int16_t AnyFileAttributes = 0x27;  // read-only, hidden, system, archive
constexpr size_t RecordAttributeOffset = 21;

std::string date_of(time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d", &local);
    return text;
}

// The archive bit as DOS reports it for the file.
bool archive_bit(const std::string& dos_name) {
    uint8_t record[SearchRecordBytes] = {};
    if (!ZRFINDFIRS(dos_name.c_str(), AnyFileAttributes, record)) return true;
    return (record[RecordAttributeOffset] & ArchiveAttribute) != 0;
}

}  // namespace

FileWalk::FileWalk(const std::vector<std::string>& paths, Selection selection,
                   const std::vector<std::string>& excluded_host_paths)
    : selection_(std::move(selection)),
      excluded_(excluded_host_paths.begin(), excluded_host_paths.end()) {
    std::vector<fs::path> named;
    for (const auto& p : paths) {
        std::error_code ec;
        fs::path clean = fs::absolute(p, ec).lexically_normal();
        if (!clean.has_filename() && clean != clean.root_path()) clean = clean.parent_path();
        named.push_back(clean);
    }
    // A path named twice, or inside another named folder, is walked once.
    auto inside = [](const fs::path& inner, const fs::path& outer) {
        const auto rel = inner.lexically_relative(outer);
        return !rel.empty() && *rel.begin() != "..";
    };
    Folder bottom;
    for (size_t i = 0; i < named.size(); ++i) {
        bool covered = false;
        for (size_t j = 0; j < named.size() && !covered; ++j)
            covered = j != i && inside(named[i], named[j]) && (named[i] != named[j] || j < i);
        if (!covered) bottom.entries.push_back(named[i]);
    }
    stack_.push_back(std::move(bottom));
}

std::vector<std::string> FileWalk::take_problems() {
    std::vector<std::string> taken;
    taken.swap(problems_);
    return taken;
}

std::optional<Candidate> FileWalk::next() {
    while (!stack_.empty()) {
        Folder& top = stack_.back();
        if (top.next == top.entries.size()) {
            stack_.pop_back();
            continue;
        }
        const fs::path path = top.entries[top.next++];
        if (auto file = consider(path)) return file;
    }
    return std::nullopt;
}

// A selected file, or nothing; a folder is entered (its entries become the next level).
std::optional<Candidate> FileWalk::consider(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        problems_.push_back(path.string() + ": cannot be read");
        return std::nullopt;
    }
    if (S_ISLNK(info.st_mode)) return std::nullopt;  // links are not followed
    if (S_ISDIR(info.st_mode)) {
        Folder folder;
        std::error_code ec;
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
            folder.entries.push_back(it->path());
        if (ec) problems_.push_back(path.string() + ": " + ec.message());
        std::sort(folder.entries.begin(), folder.entries.end());
        stack_.push_back(std::move(folder));
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) return std::nullopt;
    const std::string host = path.string();
    if (excluded_.contains(host)) return std::nullopt;
    const std::string dos = dos_path_of(host);
    if (dos.size() > MaxStoredName) {
        problems_.push_back(host + ": name too long for the set (" + std::to_string(dos.size()) +
                            " characters, at most " + std::to_string(MaxStoredName) + ")");
        return std::nullopt;
    }
    if (info.st_size == 0 && !selection_.include_empty) return std::nullopt;
    const std::string written = date_of(info.st_mtime);
    if (written < selection_.begin_date || written > selection_.end_date) return std::nullopt;
    if (selection_.incremental && !archive_bit(dos)) return std::nullopt;
    return Candidate{host, dos};
}

}  // namespace frontend
