#include "frontend/file_walk.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <set>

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

struct Walker {
    const Selection& selection;
    std::set<std::string> excluded;
    WalkResult result;
    std::set<std::string> seen;

    void consider(const fs::path& path) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            result.problems.push_back(path.string() + ": cannot be read");
            return;
        }
        if (S_ISLNK(info.st_mode)) return;  // links are not followed
        if (S_ISDIR(info.st_mode)) {
            std::vector<fs::path> entries;
            std::error_code ec;
            for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
                entries.push_back(it->path());
            if (ec) result.problems.push_back(path.string() + ": " + ec.message());
            std::sort(entries.begin(), entries.end());
            for (const auto& entry : entries) consider(entry);
            return;
        }
        if (!S_ISREG(info.st_mode)) return;
        const std::string host = path.string();
        if (excluded.contains(host) || !seen.insert(host).second) return;
        const std::string dos = dos_path_of(host);
        if (dos.size() > MaxStoredName) {
            result.problems.push_back(host + ": name too long for the set (" +
                                      std::to_string(dos.size()) + " characters, at most " +
                                      std::to_string(MaxStoredName) + ")");
            return;
        }
        if (info.st_size == 0 && !selection.include_empty) return;
        const std::string written = date_of(info.st_mtime);
        if (written < selection.begin_date || written > selection.end_date) return;
        if (selection.incremental && !archive_bit(dos)) return;
        result.files.push_back({host, dos});
    }
};

}  // namespace

WalkResult walk(const std::vector<std::string>& paths, const Selection& selection,
                const std::vector<std::string>& excluded_host_paths) {
    Walker walker{selection, {excluded_host_paths.begin(), excluded_host_paths.end()}, {}, {}};
    for (const auto& p : paths) {
        std::error_code ec;
        const fs::path absolute = fs::absolute(p, ec).lexically_normal();
        fs::path clean = absolute;
        if (clean.has_filename() == false && clean != clean.root_path()) clean = clean.parent_path();
        walker.consider(clean);
    }
    return walker.result;
}

}  // namespace frontend
