#include "frontend/restore_run.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>

#include "engine/core/kt_api.h"
#include "frontend/disk_set.h"
#include "frontend/log_writer.h"
#include "frontend/texts.h"

namespace frontend {

namespace fs = std::filesystem;

std::optional<std::string> target_below(const std::string& root, const std::string& stored_name) {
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
    fs::path path = fs::path(root);
    for (const auto& p : parts) path /= p;
    return path.string();
}

namespace {

constexpr int16_t StepDone = 2;
constexpr int16_t EndOfSet = 3;
constexpr int16_t FileComplete = 5;
constexpr int16_t NextVolume = 6;
constexpr int16_t ChunkWritten = 7;
constexpr int16_t Abandon = -1;
constexpr int16_t AnyVolume = 1;
constexpr int16_t WantedVolume = 0;

constexpr int ErrWrongPassword = 102, ErrFileNotFound = 202, ErrCrc = 207;
constexpr int ErrNotReady = 300, ErrWrongMedia = 304, ErrNotOurs = 308, ErrOutOfSequence = 309;
constexpr int MostDisks = 999;
// More records than a volume's index can hold: a disk that keeps answering with damaged
// records is given up.
constexpr int MostRecordsPerDisk = (4096 - 16) / 3;

using Cancelled = RunCancelled;

// No disk of the set is left to go on with: the walk ends where it stands.
class NoDiskLeft : public std::exception {
public:
    const char* what() const noexcept override { return "no disk left"; }
};

// How a disk was opened: as asked, or skipped for the next one that could be opened.
enum class Opened { AsAsked, AfterSkipping };

// The names of the saved files in the lines of a log.
std::vector<std::string> names_in_log(const std::string& text) {
    const size_t name_column = 2 + log_file_columns(SavedFile{}).size() + 1;
    std::vector<std::string> names;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > name_column && line.compare(0, 2, "  ") == 0) names.push_back(line.substr(name_column));
    }
    return names;
}

class RestoreRun {
public:
    explicit RestoreRun(const RestoreOptions& options)
        : options_(options), console_("restore", options.yes ? Interaction::NeverAsk : Interaction::Ask) {}
    ExitStatus run();

private:
    bool configure();
    bool open_volume(int disk, int16_t mode);
    Opened open_from(int disk);
    Opened next_volume();
    bool selected(const std::string& name) const;
    void restore_file(const std::string& name);
    bool restore_data(const std::string& name, const std::string& dos_target);
    void fail(const std::string& name, const std::string& reason);
    void record_unreadable();
    std::optional<std::string> read_log_data();
    void read_log_from_last_disk();
    void name_lost_files();
    void list_set();
    bool safe_target(const std::string& host) const;
    char letter() const { return static_cast<char>('A' + drive_); }

    const RestoreOptions& options_;
    Console console_;
    Session session_;
    std::optional<DiskSet> disks_;
    int drive_ = 0;
    media::DiskType type_ = media::DiskType::Mb144;
    std::string root_;
    int restored_ = 0;
    std::vector<std::string> failed_;
    int skipped_ = 0;
    std::set<std::string> accounted_;  // names restored, failed or kept
    std::vector<int> skipped_disks_;
    int unreadable_records_ = 0;
    int damaged_on_disk_ = 0;
    std::optional<std::string> log_text_;
};

bool RestoreRun::configure() {
    const auto choice = choose_drive(session_, console_, options_.drive, options_.type, texts::RestoreDrivePrompt);
    if (!choice) return false;
    drive_ = choice->drive;
    type_ = choice->type;
    disks_.emplace(options_.disk_pattern, options_.device, drive_, type_);
    KTSETDISKT(static_cast<int16_t>(drive_), static_cast<int16_t>(type_));
    set_temporary_directory(options_.temp_dir);
    const auto source = password_from(options_.password_file);
    if (source.failure) {
        console_.complain(*source.failure);
        return false;
    }
    if (source.password) KTSETPASSW(source.password->c_str());
    std::error_code ec;
    root_ = fs::absolute(options_.to, ec).lexically_normal().string();
    if (!root_.empty() && root_.size() > 1 && root_.back() == '/') root_.pop_back();
    if (KT_INIT(static_cast<int16_t>(drive_)) != 0) {
        console_.say(engine_error_text());
        return false;
    }
    return true;
}

// Puts disk `disk` in and opens it. False when the disk is to be passed over: its image does
// not exist, or it cannot be used and nobody can give another (or the user says to skip it).
bool RestoreRun::open_volume(int disk, int16_t mode) {
    for (;;) {
        if (disks_->uses_device() && console_.interactive() &&
            !console_.wait_for_key(texts::insert_disk(disk, letter())))
            throw Cancelled();
        if (auto failure = disks_->insert(disk, Creation::MustExist)) {
            console_.complain(*failure);
            if (console_.ask("Do you want to skip disk " + std::to_string(disk) + "? ", Answer::Yes) == Answer::Yes)
                return false;
            throw Cancelled();
        }
        if (KT_RVOLBEG(mode) == 0) {
            damaged_on_disk_ = 0;
            return true;
        }
        const int error = KTERROR();
        switch (error) {
        case ErrWrongPassword:
            if (auto password = console_.read_secret("Password: ")) {
                KTSETPASSW(password->c_str());
                continue;
            }
            console_.say(engine_error_text());
            throw Cancelled();
        case ErrOutOfSequence:
            console_.say(texts::disk_of_set(KTVOLNUM()));
            if (console_.ask(texts::BeginWithDiskPrompt, Answer::No) == Answer::Yes) {
                mode = AnyVolume;
                continue;
            }
            break;
        case ErrNotReady: console_.say(texts::DriveNotReady); break;
        case ErrWrongMedia:
            for (const char* line : texts::RestoreWrongMedia) console_.say(line);
            break;
        case ErrNotOurs: console_.say(texts::NotOurDisk); break;
        default: console_.say(engine_error_text()); break;
        }
        // A disk of the set that cannot be read is passed over like a missing one; a disk out
        // of sequence waits for the right one.
        if (!console_.interactive()) {
            if (error == ErrOutOfSequence || disk == 1) throw Cancelled();
            return false;
        }
        if (!console_.wait_for_key(texts::insert_disk(disk, letter()))) throw Cancelled();
    }
}

// Opens disk `disk`, or else the first disk after it that can be opened, naming each one passed
// over; the walk then goes on at the first file that begins on the disk opened.
Opened RestoreRun::open_from(int disk) {
    const int last = disks_->uses_device() ? MostDisks : disks_->last_disk().value_or(0);
    for (int d = disk; d <= last; ++d) {
        if (d > disk) KT_SETWANT(static_cast<int16_t>(d));
        if (open_volume(d, WantedVolume)) return d == disk ? Opened::AsAsked : Opened::AfterSkipping;
        console_.complain("disk " + std::to_string(d) + " skipped: the files on it cannot be restored");
        skipped_disks_.push_back(d);
    }
    throw NoDiskLeft();
}

Opened RestoreRun::next_volume() {
    KT_RVOLEND();
    return open_from(KTWANTVOLN());
}

void RestoreRun::fail(const std::string& name, const std::string& reason) {
    failed_.push_back(name + ": " + reason);
    accounted_.insert(name);
}

bool RestoreRun::selected(const std::string& name) const {
    if (options_.patterns.empty()) return true;
    const size_t slash = name.find_last_of("\\:/");
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    for (const auto& pattern : options_.patterns) {
        for (int16_t item = 1;; ++item) {
            size_t length = 0;
            const char* text = ZRPARSELIS(pattern.data(), pattern.size(), item, &length);
            if (length == 0) {
                if (item > 1 && pattern.find(',') == std::string::npos) break;
                // An empty item ends the list only when no further comma follows.
                size_t commas = 0;
                for (char c : pattern) commas += c == ',';
                if (static_cast<size_t>(item) > commas) break;
                continue;
            }
            const std::string one(text, length);
            if (ZRMATCHES(base.c_str(), one.c_str())) return true;
        }
    }
    return false;
}

// A target is safe when no part of its path below the root is a symbolic link.
bool RestoreRun::safe_target(const std::string& host) const {
    fs::path path = root_;
    const fs::path relative = fs::path(host).lexically_relative(root_);
    for (const auto& part : relative) {
        path /= part;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) return true;  // nothing there yet
        if (S_ISLNK(info.st_mode)) return false;
    }
    return true;
}

bool RestoreRun::restore_data(const std::string& name, const std::string& dos_target) {
    for (;;) {
        const int16_t result = KT_RFILEBE(dos_target.c_str(), 0);
        if (result == StepDone) break;
        if (result == -1) {
            console_.say(KTERROR() == ErrFileNotFound ? texts::file_not_found(name) : texts::error_opening(name));
            console_.say(engine_error_text());
            if (console_.ask(texts::SkipFilePrompt, Answer::Yes) == Answer::No) throw Cancelled();
            KT_RFILEBE(dos_target.c_str(), Abandon);
            fail(name, texts::engine_error(KTERROR(), static_cast<uint16_t>(KTDOSERROR())));
            return false;
        }
    }
    for (;;) {
        const int16_t result = KT_RFILERE(0);
        if (result == ChunkWritten) continue;
        if (result == FileComplete) break;
        if (result == NextVolume) {
            if (next_volume() == Opened::AsAsked) continue;
            // The rest of the file's data was on a disk that is not there.
            KT_RFILERE(Abandon);
            fail(name, "data lost with a skipped disk");
            return false;
        }
        console_.say(texts::error_reading(name));
        console_.say(engine_error_text());
        const std::string reason = texts::engine_error(KTERROR(), static_cast<uint16_t>(KTDOSERROR()));
        if (console_.ask(texts::SkipFilePrompt, Answer::Yes) == Answer::No) throw Cancelled();
        KT_RFILERE(Abandon);
        fail(name, reason);
        return false;
    }
    if (KT_RFILEEN(0) != StepDone) {
        const int error = KTERROR();
        console_.say(name + ": " + engine_error_text());
        fail(name, error == ErrCrc ? std::string(texts::engine_error(error, 0))
                                   : texts::engine_error(error, static_cast<uint16_t>(KTDOSERROR())));
        return false;
    }
    // A CRC cannot tell data cut short to zeros from zeros; the size the record gives can.
    if (KTFILEWRIT() != KTFILESIZE()) {
        fail(name, "data lost: " + std::to_string(KTFILEWRIT()) + " of " + std::to_string(KTFILESIZE()) +
                       " bytes came back");
        return false;
    }
    accounted_.insert(name);
    return true;
}

void RestoreRun::restore_file(const std::string& name) {
    const auto target = target_below(root_, name);
    if (!target || !safe_target(*target)) {
        console_.complain("refusing to restore '" + name + "': it would be written outside '" + root_ + "'");
        fail(name, "refused, outside the target folder");
        return;
    }
    struct stat info {};
    if (::lstat(target->c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode)) {
            console_.complain("refusing to restore '" + name + "': '" + *target + "' is not a plain file");
            fail(name, "refused, target is not a plain file");
            return;
        }
        bool overwrite = options_.existing == ExistingFiles::Overwrite;
        if (options_.existing == ExistingFiles::Ask) {
            console_.say(texts::file_exists(*target));
            console_.say(texts::OverwriteWarning);
            overwrite = console_.ask(texts::OverwriteFilePrompt, Answer::No) == Answer::Yes;
        }
        if (!overwrite) {
            ++skipped_;
            accounted_.insert(name);
            return;
        }
    }
    console_.progress("Restoring " + name);
    if (restore_data(name, dos_path_of(*target))) ++restored_;
}

void RestoreRun::list_set() {
    const auto last = disks_->last_disk();
    if (!disks_->uses_device() && !last) {
        console_.complain("no disk image matches '" + options_.disk_pattern + "'");
        throw Cancelled();
    }
    int disk = last.value_or(1);
    if (disks_->uses_device() && console_.interactive() &&
        !console_.wait_for_key(texts::insert_last_disk(letter())))
        throw Cancelled();
    open_volume(disk, AnyVolume);
    for (;;) {
        const int16_t result = KT_RLOGHEA(0);
        if (result == StepDone) break;
        if (result == NextVolume) {
            KT_RVOLEND();
            disk = KTWANTVOLN();
            if (disk < 1) {
                console_.complain("the set holds no file record");
                throw Cancelled();
            }
            open_volume(disk, WantedVolume);
            continue;
        }
        console_.say(engine_error_text());
        throw Cancelled();
    }
    if (!KT_ISLOGFI()) {
        console_.complain("the last file of the set is not its log");
        throw Cancelled();
    }
    const auto text = read_log_data();
    if (!text) throw Cancelled();
    std::string line;
    for (char c : *text + "\n") {
        if (c != '\n') {
            line += c;
            continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        console_.say(line);
        line.clear();
    }
}

// Restores the log file whose record was just read into a temporary file and returns its text.
std::optional<std::string> RestoreRun::read_log_data() {
    const fs::path temp = fs::temp_directory_path() / ("qvlog-" + std::to_string(::getpid()) + ".ktl");
    const bool read = restore_data(KTFILENAME(), dos_path_of(temp.string()));
    accounted_.erase(KTFILENAME());
    std::optional<std::string> text;
    if (read) {
        std::ifstream in(temp, std::ios::binary);
        text.emplace(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::remove(temp.c_str());
    return text;
}

// When the walk did not reach the end of the set, its log is still found from the last disk.
void RestoreRun::read_log_from_last_disk() {
    const auto last = disks_->last_disk();
    if (disks_->uses_device() || !last) return;
    for (int disk = *last; disk >= 1; --disk) {
        if (std::find(skipped_disks_.begin(), skipped_disks_.end(), disk) != skipped_disks_.end()) return;
        if (!disks_->exists(disk)) return;
        KT_RVOLEND();
        if (auto failure = disks_->insert(disk, Creation::MustExist)) return;
        KT_SETWANT(static_cast<int16_t>(disk));
        if (KT_RVOLBEG(WantedVolume) != 0) return;
        const int16_t result = KT_RLOGHEA(0);
        if (result == StepDone) {
            if (KT_ISLOGFI()) log_text_ = read_log_data();
            return;
        }
        KT_RLOGHEA(Abandon);
        if (result != NextVolume) return;
    }
}

// Every file the log lists that the walk neither restored nor named was lost with a skipped
// disk or a damaged record: each is named.
void RestoreRun::name_lost_files() {
    if (!log_text_) {
        if (!skipped_disks_.empty() || unreadable_records_ > 0)
            console_.complain("the set's log could not be read: files lost with the skipped disks cannot be named");
        return;
    }
    for (const auto& name : names_in_log(*log_text_)) {
        if (!selected(name) || accounted_.count(name) != 0) continue;
        fail(name, "data lost on a missing or damaged disk");
    }
}

// A record that cannot be read: a damaged one has been passed over; one that DOS cannot read
// cannot be, so the rest of its disk is given up and the walk goes on with the next disk.
void RestoreRun::record_unreadable() {
    ++unreadable_records_;
    const int disk = KTVOLNUM();
    if (KTERROR() == ErrNotOurs && ++damaged_on_disk_ <= MostRecordsPerDisk) {
        console_.complain("disk " + std::to_string(disk) + ": a damaged file record was passed over");
        return;
    }
    console_.say(engine_error_text());
    console_.complain("disk " + std::to_string(disk) + ": a file record cannot be read; the rest of the disk is skipped");
    KT_RREADHE(Abandon);
    KT_RVOLEND();
    skipped_disks_.push_back(disk);
    open_from(disk + 1);
}

ExitStatus RestoreRun::run() {
    if (!configure()) return ExitStatus::Cancelled;
    try {
        if (options_.list) {
            list_set();
            return ExitStatus::Done;
        }
        if (!disks_->uses_device() && !disks_->last_disk()) {
            console_.complain("no disk image matches '" + options_.disk_pattern + "'");
            throw Cancelled();
        }
        try {
            open_from(1);
            for (;;) {
                const int16_t result = KT_RREADHE(0);
                if (result == StepDone) {
                    const std::string name = KTFILENAME();
                    if (selected(name)) restore_file(name);
                    continue;
                }
                if (result == EndOfSet) {
                    if (KT_ISLOGFI()) log_text_ = read_log_data();
                    break;
                }
                if (result == NextVolume) {
                    next_volume();
                    continue;
                }
                record_unreadable();
            }
        } catch (const NoDiskLeft&) {
        }
        if (!log_text_) read_log_from_last_disk();
        name_lost_files();
        KT_RVOLEND();
        disks_->eject();
    } catch (const Cancelled&) {
        console_.say(texts::RestoreCancelled);
        return ExitStatus::Cancelled;
    }
    console_.end_progress();
    for (const auto& f : failed_) console_.complain("not restored: " + f);
    console_.say(texts::RestoreComplete);
    console_.say(std::to_string(restored_) + " files restored" +
                 (failed_.empty() ? "" : ", " + std::to_string(failed_.size()) + " failed") +
                 (skipped_ == 0 ? "" : ", " + std::to_string(skipped_) + " kept as they were") + ".");
    const bool complete = failed_.empty() && skipped_ == 0 && skipped_disks_.empty() && unreadable_records_ == 0;
    return complete ? ExitStatus::Done : ExitStatus::SomeFailed;
}

}  // namespace

ExitStatus run_restore(const RestoreOptions& options) {
    RestoreRun run(options);
    return run.run();
}

}  // namespace frontend
