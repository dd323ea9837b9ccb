#include "frontend/restore_run.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

#include "engine/core/kt_api.h"
#include "frontend/disk_set.h"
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

class Cancelled : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

class RestoreRun {
public:
    explicit RestoreRun(const RestoreOptions& options)
        : options_(options), console_("restore", options.yes ? Interaction::NeverAsk : Interaction::Ask) {}
    ExitStatus run();

private:
    bool configure();
    void open_volume(int disk, int16_t mode);
    void next_volume();
    bool selected(const std::string& name) const;
    void restore_file(const std::string& name);
    bool restore_data(const std::string& name, const std::string& dos_target);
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

void RestoreRun::open_volume(int disk, int16_t mode) {
    for (;;) {
        if (disks_->uses_device() && console_.interactive() &&
            !console_.wait_for_key(texts::insert_disk(disk, letter())))
            throw Cancelled();
        if (auto failure = disks_->insert(disk, Creation::MustExist)) {
            console_.complain(*failure);
            throw Cancelled();
        }
        if (KT_RVOLBEG(mode) == 0) return;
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
        if (!console_.interactive() || !console_.wait_for_key(texts::insert_disk(disk, letter())))
            throw Cancelled();
    }
}

void RestoreRun::next_volume() {
    KT_RVOLEND();
    open_volume(KTWANTVOLN(), WantedVolume);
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
            failed_.push_back(name + ": " + texts::engine_error(KTERROR(), static_cast<uint16_t>(KTDOSERROR())));
            return false;
        }
    }
    for (;;) {
        const int16_t result = KT_RFILERE(0);
        if (result == ChunkWritten) continue;
        if (result == FileComplete) break;
        if (result == NextVolume) {
            next_volume();
            continue;
        }
        console_.say(texts::error_reading(name));
        console_.say(engine_error_text());
        const std::string reason = texts::engine_error(KTERROR(), static_cast<uint16_t>(KTDOSERROR()));
        if (console_.ask(texts::SkipFilePrompt, Answer::Yes) == Answer::No) throw Cancelled();
        KT_RFILERE(Abandon);
        failed_.push_back(name + ": " + reason);
        return false;
    }
    if (KT_RFILEEN(0) != StepDone) {
        const int error = KTERROR();
        console_.say(name + ": " + engine_error_text());
        failed_.push_back(name + ": " + (error == ErrCrc ? std::string(texts::engine_error(error, 0))
                                                       : texts::engine_error(error, static_cast<uint16_t>(KTDOSERROR()))));
        return false;
    }
    return true;
}

void RestoreRun::restore_file(const std::string& name) {
    const auto target = target_below(root_, name);
    if (!target || !safe_target(*target)) {
        console_.complain("refusing to restore '" + name + "': it would be written outside '" + root_ + "'");
        failed_.push_back(name + ": refused, outside the target folder");
        return;
    }
    struct stat info {};
    if (::lstat(target->c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode)) {
            console_.complain("refusing to restore '" + name + "': '" + *target + "' is not a plain file");
            failed_.push_back(name + ": refused, target is not a plain file");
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
    const fs::path temp = fs::temp_directory_path() / ("qvlist-" + std::to_string(::getpid()) + ".ktl");
    if (!restore_data(KTFILENAME(), dos_path_of(temp.string()))) throw Cancelled();
    std::ifstream in(temp, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        console_.say(line);
    }
    in.close();
    std::remove(temp.c_str());
}

ExitStatus RestoreRun::run() {
    if (!configure()) return ExitStatus::Cancelled;
    try {
        if (options_.list) {
            list_set();
            return ExitStatus::Done;
        }
        open_volume(1, WantedVolume);
        for (;;) {
            const int16_t result = KT_RREADHE(0);
            if (result == StepDone) {
                const std::string name = KTFILENAME();
                if (selected(name)) restore_file(name);
                continue;
            }
            if (result == EndOfSet) break;
            if (result == NextVolume) {
                next_volume();
                continue;
            }
            console_.say(engine_error_text());
            throw Cancelled();
        }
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
    return failed_.empty() && skipped_ == 0 ? ExitStatus::Done : ExitStatus::SomeFailed;
}

}  // namespace

ExitStatus run_restore(const RestoreOptions& options) {
    RestoreRun run(options);
    return run.run();
}

}  // namespace frontend
