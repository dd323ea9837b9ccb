/*
 * Holds the files of a set against those on disk and counts the outcome. stored_file_of_record()
 * copies what the current record says, and compare() sets that and the data read back against the
 * host file. compare() and unreadable() also collect host paths in stored_hosts_, from which
 * name_files_missing_from_set() later works out the folders to look through. It must therefore run
 * after the last file has been compared.
 */
#include "frontend/restore_compare.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "engine/core/kt_api.h"
#include "frontend/restore_target.h"
#include "frontend/session.h"
#include "platform/dos/dos.h"

namespace frontend {

namespace fs = std::filesystem;

namespace {

// Attributes a restore sets and a comparison can hold against the disk; the archive bit says
// only whether the file was written since its last backup.
constexpr uint8_t ComparedAttributes = dos::attr::ReadOnly | dos::attr::Hidden | dos::attr::System;

uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// The stamp DOS gives a file now, as the backup took it: local time in two-second steps, with
// times before 1980 as its first day. Comparing stamps rather than host times also holds for
// the hour that repeats when summer time ends.
bool same_stamp(const std::string& dos_path, uint16_t date, uint16_t time) {
    const dos::Result opened = dos::open(dos_path.c_str(), 0);
    if (!opened.ok()) return false;
    const dos::Result stamp = dos::get_file_time(static_cast<uint16_t>(opened.value));
    // The handle is closed before the result is judged, so neither outcome leaves it open.
    dos::close(static_cast<uint16_t>(opened.value));
    // The date belongs in the high 16 bits: date 0x5A21 and time 0x6000 make 0x5A216000.
    return stamp.ok() && stamp.value == (uint32_t{date} << 16 | time);
}

bool same_content(const std::string& a, const std::string& b) {
    std::ifstream first(a, std::ios::binary), second(b, std::ios::binary);
    if (!first || !second) return false;
    constexpr size_t Chunk = 1 << 16;
    auto x = std::make_unique<char[]>(Chunk), y = std::make_unique<char[]>(Chunk);
    for (;;) {
        first.read(x.get(), Chunk);
        second.read(y.get(), Chunk);
        const auto got = first.gcount();
        // Chunks of unequal length mean that one file ended before the other.
        if (got != second.gcount()) return false;
        // Both files ended together with no difference found; two empty files get here on the
        // first pass.
        if (got == 0) return true;
        if (!std::equal(x.get(), x.get() + got, y.get())) return false;
    }
}

} // namespace

StoredFile stored_file_of_record() {
    const uint8_t* dta = KT_FILEDTA();
    StoredFile file;
    file.name = KTFILENAME();
    file.attributes = dta[kt_dta::Attributes];
    file.dos_time = le16(dta + kt_dta::Time);
    file.dos_date = le16(dta + kt_dta::Date);
    // The size is two little-endian words, low word first: bytes 00 00 01 00 give 0x00010000, or
    // 65536. The high word is widened before the shift so that it is not shifted as a signed int.
    file.size = static_cast<uint32_t>(le16(dta + kt_dta::Size) |
                                      uint32_t{le16(dta + kt_dta::Size + 2)} << 16);
    return file;
}

std::string SetComparison::host_path_of(const std::string& stored_name) const {
    const auto parts = target_components(stored_name);
    if (!parts) return {};
    fs::path path(root_);
    for (const auto& part : *parts)
        path /= part;
    return path.string();
}

void SetComparison::differs(const std::string& host_path, const std::string& how) {
    ++differing_;
    console_.say(host_path + ": " + how);
}

void SetComparison::unreadable(const std::string& stored_name, const std::string& reason) {
    const std::string host = host_path_of(stored_name);
    // Recorded although its data are lost, so that the file on disk is not named a second time as
    // missing from the set.
    if (!host.empty()) stored_hosts_.insert(host);
    differs(host.empty() ? stored_name : host, "cannot be read from the set: " + reason);
}

// Each call adds one to either same_ or differing_, however many reasons are found for the file.
void SetComparison::compare(const StoredFile& stored, const std::string& read_back) {
    const std::string host = host_path_of(stored.name);
    if (host.empty()) {
        differs(stored.name, "its name leads outside '" + root_ + "'");
        return;
    }
    // Stored before the disk is looked at, so the folder of a file missing on disk is still
    // searched for files the set lacks.
    stored_hosts_.insert(host);
    struct stat status {};
    // lstat does not follow a symbolic link, so a link is reported as no regular file even when it
    // leads to a matching one.
    if (::lstat(host.c_str(), &status) != 0) {
        differs(host, "missing on disk");
        return;
    }
    if (!S_ISREG(status.st_mode)) {
        differs(host, "not a regular file on disk");
        return;
    }
    std::vector<std::string> how;
    // Contents are read only when the sizes agree, so a file gets a size or a content reason, not
    // both.
    if (static_cast<uint64_t>(status.st_size) != stored.size)
        how.push_back("size " + std::to_string(status.st_size) + ", in the set " +
                      std::to_string(stored.size));
    else if (!same_content(host, read_back))
        how.push_back("content differs");
    const std::string dos_path = dos_path_of(host);
    if (!same_stamp(dos_path, stored.dos_date, stored.dos_time))
        how.push_back("modification time differs");
    const auto dos_attributes = dos::get_attributes(dos_path.c_str());
    // XOR leaves the bits that differ and the mask drops those not compared: 0x21 against 0x01
    // leaves 0x20, the archive bit, which is no difference.
    if (dos_attributes.ok() &&
        ((dos_attributes.value ^ stored.attributes) & ComparedAttributes) != 0)
        how.push_back("attributes differ");
    if (how.empty()) {
        ++same_;
        return;
    }
    std::string text;
    for (const auto& item : how)
        text += (text.empty() ? "" : ", ") + item;
    differs(host, text);
}

void SetComparison::name_files_missing_from_set(
    const std::function<bool(const std::string&)>& selected) {
    // A set, so that a folder holding many stored files is searched once. Its subfolders are
    // searched only if they hold stored files themselves.
    std::set<std::string> folders;
    for (const auto& host : stored_hosts_)
        folders.insert(fs::path(host).parent_path().string());
    for (const auto& folder : folders) {
        std::error_code ec;
        std::vector<std::string> names;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file(ec) && !it->is_symlink(ec))
                names.push_back(it->path().string());
        // Directory order is unspecified; sorting gives the report a steady order.
        std::sort(names.begin(), names.end());
        // The lookup compares plain strings. It works because these names are built from the
        // parent folder of a stored path, and so are spelled the same way.
        for (const auto& name : names)
            if (!stored_hosts_.contains(name) && selected(name))
                differs(name, "missing from the set");
    }
}

std::string SetComparison::summary() const {
    return counted(static_cast<size_t>(same_), "file") + " the same, " +
           counted(static_cast<size_t>(differing_), "difference") + ".";
}

} // namespace frontend
