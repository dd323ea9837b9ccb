#include "frontend/restore_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>

#include "engine/core/kt_api.h"
#include "engine/layout/set_format.h"
#include "frontend/disk_request.h"
#include "frontend/disk_set.h"
#include "frontend/disk_type_detect.h"
#include "frontend/log_file.h"
#include "frontend/name_patterns.h"
#include "frontend/restore_check.h"
#include "frontend/restore_compare.h"
#include "frontend/restore_target.h"
#include "frontend/set_listing.h"
#include "frontend/texts.h"
#include "frontend/volume_index.h"
#include "platform/dos/dos.h"

namespace frontend {

namespace fs = std::filesystem;

namespace {

constexpr int MostDisks = set_label::LastVolume;
constexpr const char* FoundInAnotherCase =
    "the target holds a file of this name in other letters, which this file system takes (or "
    "may take) for this name; it is left as it is";
constexpr const char* TakenInAnotherCase =
    "a file restored before it has this name in other letters, and this file system takes (or "
    "may take) the two for one name";
// More records than a volume's index can hold: a disk that keeps answering with damaged
// records is given up.
constexpr int MostRecordsPerDisk = voldir::MostEntries;

using Cancelled = RunCancelled;

// No disk of the set is left to go on with: the walk ends where it stands.
class NoDiskLeft : public std::exception {
  public:
    const char* what() const noexcept override { return "no disk left"; }
};

// How a disk was opened: as asked, or skipped for the next one that could be opened.
enum class Opened { AsAsked, AfterSkipping };
// Whether a drive's disk is still to be asked for, or is the one just asked for.
enum class DiskPrompt { Ask, Asked };

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A new private file in the run's private folder, by name; the name is removed when this
// ends. A file opened and then left without a name at once is left behind by no exit path.
class ScratchName {
  public:
    explicit ScratchName(const std::string& folder) {
        std::string name = (fs::path(folder) / "qvrestore-XXXXXX").string();
        const int descriptor = ::mkstemp(name.data());
        if (descriptor < 0) return;
        ::close(descriptor);
        removed_.emplace(std::move(name));
    }
    // Empty when no file could be made.
    std::string path() const { return removed_ ? removed_->path() : std::string(); }

  private:
    std::optional<RemovedUnlessKept> removed_;
};

// What of a stored name the log keeps: its lines end at a line break, so a name with one in it
// is known there by the text before it; kept as a hash, a set of a million names stays small.
std::string logged_key(const std::string& name) {
    std::string kept = name.substr(0, name.find('\n'));
    if (!kept.empty() && kept.back() == '\r') kept.pop_back();
    return kept;
}

class RestoreRun {
  public:
    explicit RestoreRun(const RestoreOptions& options)
        : options_(options),
          console_(options.program, options.yes ? Interaction::NeverAsk : Interaction::Ask),
          progress_(console_, options.verbosity()),
          choice_(options.patterns, options.excluded,
                  options.dos_wildcards ? PatternRules::DosWildcards : PatternRules::Globs) {}
    ExitStatus run();

  private:
    bool configure();
    bool open_volume(int disk, int16_t mode, DiskPrompt prompt = DiskPrompt::Ask);
    void name_stranger(int image, int number, bool other_set);
    std::optional<std::string> unusable_image(int image) const;
    void find_volumes();
    int image_of(int disk) const;
    bool disk_exists(int disk) const { return disks_->exists(image_of(disk)); }
    std::optional<int> last_of_set() const;
    void tell_walked(int disk);
    Opened open_from(int disk);
    Opened open_from(int disk, std::optional<int> last);
    Opened next_volume();
    bool selected(const std::string& name) const;
    void take_file(const std::string& name);
    void check_file(const std::string& name);
    std::optional<std::string> read_data(const std::string& name, const std::string& dos_target);
    void compare_file(const std::string& name);
    bool writes_files() const { return !options_.list && !options_.test && !options_.compare; }
    bool name_unmatched_patterns();
    void restore_file(const std::string& name);
    bool overwrite_allowed(const TargetFolder::Place& place);
    std::optional<std::string> restore_data(const std::string& name, const std::string& dos_target);
    std::string short_write_reason();
    void fail(const std::string& name, const std::string& reason);
    void account(const std::string& name);
    int16_t next_record();
    void skip_rest_of_disk(int disk);
    File read_log_data();
    void read_log_from_last_disk();
    void read_log_before_walk();
    bool name_holds_up(const std::string& name) const;
    static bool known_log_line(const std::string& line);
    void report_progress();
    bool next_logged(std::string& name) const;
    bool later_in_log(const std::string& name) const;
    void name_lost_files();
    void list_set();
    bool ask_password_again(const std::string& image);
    void list_records();
    char letter() const { return static_cast<char>('A' + drive_); }

    const RestoreOptions& options_;
    Console console_;
    RunProgress progress_;
    FileChoice choice_;
    std::optional<SetComparison> comparison_;
    Session session_;
    std::optional<DiskSet> disks_;
    int drive_ = 0;
    media::DiskType type_ = media::DiskType::Mb144;
    TargetFolder target_;
    int restored_ = 0;
    int failed_ = 0;
    int skipped_ = 0;
    int unchecked_ = 0;       // files read whole whose records carry no CRC
    bool met_no_crc_ = false; // a file restored carries no CRC
    bool target_full_ = false;
    // The current file failed because the target refused a write, not because its data were
    // bad: what was written is then no copy worth keeping.
    bool target_refused_ = false;
    ExitStatus setup_failure_ =
        ExitStatus::Cancelled; // a write found the target file system full: the walk stops
    // The names restored, failed or kept, each ended by a NUL, in the order the walk met them;
    // none when no scratch file could be made.
    File accounted_;
    std::vector<int> skipped_disks_;
    // Every file the log lists was restored or named: the skipped disks lost no file unnamed.
    bool losses_named_ = false;
    int unreadable_records_ = 0;
    int walked_disk_ = 0; // the last disk whose records were found by walking it
    // A disk of the set has been opened: its identity and password are known good.
    bool set_entered_ = false;
    bool password_given_ = false; // a password was given or typed: a refusal means it is wrong
    int password_tries_ = 0;
    ExistingFiles answered_for_all_ =
        ExistingFiles::Ask;           // "all" or "none" to an overwrite question
    bool listed_without_log_ = false; // the listing came from the records, not the log
    bool listed_in_part_ = false;     // lines of the log could not be read
    // The set's identity as the images give it, once asked; empty when they give none.
    std::optional<std::string> identity_;
    // The image that holds each volume of the set, when the identity is known.
    std::map<int, int> volumes_;
    // Images found unusable with nobody to give another: named once, then passed over.
    std::set<int> unusable_images_;
    File log_;
    bool log_unreadable_ = false;              // its data failed when it was read before the walk
    uint64_t files_done_ = 0, bytes_done_ = 0; // the files taken so far and their sizes
    std::vector<uint32_t> volume_data_bytes_;  // each disk's data, from the log
    // Every name the log read before the walk lists; empty without that log.
    NameHashes logged_names_;
    // From a log read whole before the walk: the files the patterns select, and the first disk
    // any of them begins on. Once that many are met the walk has no more to do; the disks
    // before the first hold nothing of them.
    std::optional<uint64_t> selected_in_log_;
    int first_wanted_disk_ = 1;
};

bool RestoreRun::configure() {
    const auto type =
        disk_type_for(options_.type, DiskSet(options_.disk_pattern, "", 0, type_).path_of(1),
                      !options_.device.empty());
    if (type.failure) {
        console_.complain(*type.failure);
        setup_failure_ = ExitStatus::Usage;
        return false;
    }
    const auto choice =
        choose_drive(session_, console_, options_.drive, type.type, texts::RestoreDrivePrompt);
    if (!choice) return false;
    drive_ = choice->drive;
    type_ = choice->type;
    disks_.emplace(options_.disk_pattern, options_.device, drive_, type_);
    KTSETDISKT(static_cast<int16_t>(drive_), static_cast<int16_t>(type_));
    if (auto failure = session_.make_private_folder(options_.temp_dir)) {
        console_.complain(*failure);
        return false;
    }
    const auto source = password_from(options_.password_file);
    if (source.failure) {
        console_.complain(*source.failure);
        setup_failure_ = ExitStatus::Usage;
        return false;
    }
    if (source.password) {
        warn_about_password(console_, *source.password, PasswordUse::Restore);
        KTSETPASSW(source.password->c_str());
    }
    password_given_ = source.password.has_value();
    if (options_.test) {
        if (auto failure = open_check_drive()) {
            console_.complain(*failure);
            return false;
        }
    } else if (options_.compare) {
        std::error_code ec;
        comparison_.emplace(fs::absolute(options_.to, ec).lexically_normal().string(), console_);
    } else if (!options_.list) {
        std::error_code ec;
        std::string root = fs::absolute(options_.to, ec).lexically_normal().string();
        if (root.size() > 1 && root.back() == '/') root.pop_back();
        if (auto failure = target_.open(root)) {
            console_.complain(*failure);
            setup_failure_ = ExitStatus::SomeFailed;
            return false;
        }
        // A file size limit is then a short write the run reports, not the end of the program.
        std::signal(SIGXFSZ, SIG_IGN);
    }
    if (KT_INIT(static_cast<int16_t>(drive_)) != 0) {
        console_.complain("drive " + std::string(1, letter()) + ": " + engine_error_text());
        return false;
    }
    return true;
}

// Puts disk `disk` in and opens it. False when the disk is to be passed over: its image does
// not exist, or it cannot be used and nobody can give another (or the user says to skip it).
// An answer about the disk in the drive (a password, "begin with this disk") holds for that
// disk only: the volume is begun again without a new insert, and a disk inserted after it is
// checked as asked.
bool RestoreRun::open_volume(int disk, const int16_t asked_mode, DiskPrompt prompt) {
    int16_t mode = asked_mode;
    for (bool insert = true;;) {
        if (insert) {
            if (!disks_->uses_device() && unusable_images_.contains(image_of(disk))) return false;
            mode = asked_mode;
            if (prompt == DiskPrompt::Ask && disks_->uses_device() && console_.interactive() &&
                !request_disk(console_, *disks_, disk, letter()))
                throw Cancelled();
            prompt = DiskPrompt::Ask;
            if (auto failure = disks_->insert(image_of(disk), Creation::MustExist)) {
                console_.complain(*failure);
                if (console_.ask("Do you want to skip disk " + std::to_string(disk) + "? ",
                                 Answer::Yes) == Answer::Yes)
                    return false;
                throw Cancelled();
            }
        }
        insert = true;
        // Once a disk is open the engine tells the set's disks from strangers; the first one is
        // judged against the identity the images as a whole give.
        if (!set_entered_ && identity_ && !identity_->empty()) {
            const auto label = disks_->set_label_of(image_of(disk));
            if (label && label->compare(0, identity_->size(), *identity_) != 0) {
                name_stranger(image_of(disk), std::stoi(label->substr(identity_->size())), true);
                return false;
            }
        }
        if (KT_RVOLBEG(mode) == 0) {
            set_entered_ = true;
            if (!options_.list) progress_.disk(KTVOLNUM(), disks_->describe(image_of(disk)));
            if (KTWALKED()) tell_walked(disk);
            return true;
        }
        const KtError error = kt_LastError();
        const std::string image = disks_->describe(image_of(disk));
        switch (error) {
        case KtError::PasswordMismatch:
            // A disk refused for another set says so first; this one is of the set the password
            // has opened already, so its check is damaged, not the password wrong.
            if (set_entered_) {
                console_.complain("disk " + std::to_string(disk) +
                                  ": the password that opened the set's other disks fails this "
                                  "disk's check; it is damaged");
                if (console_.ask("Do you want to skip disk " + std::to_string(disk) + "? ",
                                 Answer::Yes) == Answer::Yes)
                    return false;
            }
            if (ask_password_again(image)) {
                insert = false;
                continue;
            }
            throw Cancelled();
        case KtError::OutOfSequence:
            // Without anybody to give the right disk, a stranger is passed over like a missing
            // disk.
            if (!console_.interactive()) {
                name_stranger(image_of(disk), KTVOLNUM(), KTOTHERSET());
                return false;
            }
            console_.say(image + ": " + texts::disk_of_set(KTVOLNUM()));
            if (console_.ask(texts::BeginWithDiskPrompt, Answer::No) == Answer::Yes) {
                mode = KtAnyVolume;
                insert = false;
                continue;
            }
            break;
        case KtError::NotReady:
            console_.complain_about(image, {texts::DriveNotReady});
            break;
        case KtError::WrongMediaType:
            if (const auto what = unusable_image(image_of(disk))) {
                console_.complain(*what);
                break;
            }
            console_.complain_about(
                image, {std::begin(texts::RestoreWrongMedia), std::end(texts::RestoreWrongMedia)});
            break;
        case KtError::NotBackupDisk:
            console_.complain_about(image, {texts::NotOurDisk});
            break;
        default:
            console_.complain(image + ": " + engine_error_text());
            break;
        }
        // A disk of the set that cannot be read is passed over like a missing one, the first
        // one too: the set is entered at the next disk that can be read.
        if (!console_.interactive()) {
            if (!disks_->uses_device()) unusable_images_.insert(image_of(disk));
            return false;
        }
        if (!request_disk(console_, *disks_, disk, letter())) throw Cancelled();
        prompt = DiskPrompt::Asked;
    }
}

// Why an image refused for its media type is no disk at all, when no type was given: the
// media-type text would blame a choice the user did not make. Nothing when it may be a disk.
std::optional<std::string> RestoreRun::unusable_image(int image) const {
    if (!options_.type.empty() || disks_->uses_device()) return std::nullopt;
    if (auto stranger = disks_->stranger_at(image)) return stranger;
    const std::string path = disks_->path_of(image);
    std::error_code ec;
    if (fs::file_size(path, ec) == 0 && !ec)
        return "'" + path + "' is empty (0 bytes): no disk was written on it";
    std::ifstream in(path, std::ios::binary);
    std::string boot(media::SectorBytes, '\0');
    if (in.read(boot.data(), static_cast<std::streamsize>(boot.size())) &&
        boot.find_first_not_of(boot[0]) == std::string::npos)
        return "'" + path + "' has a blank boot sector: it is no FAT disk";
    if (const auto type = detect_disk_type(path); type && *type != type_)
        return "'" + path + "' holds a " + name_of_disk_type(*type) + " disk, not the " +
               name_of_disk_type(type_) + " the run took from the first image; give -t " +
               name_of_disk_type(*type);
    return std::nullopt;
}

// After the set refused the password: says why and asks for another on a terminal. False when
// the run is to end: no terminal, three wrong answers, an empty answer or the end of input.
bool RestoreRun::ask_password_again(const std::string& image) {
    constexpr int MostTries = 3;
    if (password_given_)
        console_.complain_about(image,
                                {texts::engine_error(kt_Number(KtError::PasswordMismatch), 0)});
    if (!console_.interactive()) {
        if (!password_given_)
            console_.complain(
                image +
                ": the set is enciphered and needs its password: give it with "
                "--password-file FILE or in QUORVEX_PASSWORD, or run on a terminal to type it");
        return false;
    }
    if (password_tries_ == MostTries) return false;
    ++password_tries_;
    const auto password = console_.read_secret("Password: ");
    if (!password || password->empty()) return false;
    warn_about_password(console_, *password, PasswordUse::Restore);
    KTSETPASSW(password->c_str());
    password_given_ = true;
    return true;
}

// The disk's index could not be used: its records were found by walking its data file, and
// what of that could not be read cannot be named from this disk.
void RestoreRun::tell_walked(int disk) {
    ++unreadable_records_;
    walked_disk_ = disk;
    console_.complain("disk " + std::to_string(disk) +
                      ": its index is damaged; its file records were found by reading it through");
    if (const int32_t lost = KTUNREADAB(); lost > 0)
        console_.complain(
            "disk " + std::to_string(disk) + ": " + std::to_string(lost) +
            " bytes of its data cannot be read; the files in them cannot be named from this disk");
}

// Says what image `image` (or the disk in the drive) holds: disk `number` of another set or of
// this one.
void RestoreRun::name_stranger(int image, int number, bool other_set) {
    const std::string where = disks_->uses_device()
                                  ? "the disk in drive " + std::string(1, letter()) + ":"
                                  : fs::path(disks_->path_of(image)).filename().string();
    console_.complain(where + " holds disk " + std::to_string(number) + " of " +
                      (other_set ? "another set" : "this set"));
}

// Looks once at every image for the set's identity and the image of each of its volumes, so
// that disks given out of order are read in the set's order.
void RestoreRun::find_volumes() {
    if (identity_) return;
    identity_ = disks_->set_identity().value_or("");
    if (!identity_->empty()) volumes_ = disks_->volumes_of(*identity_);
}

int RestoreRun::image_of(int disk) const {
    const auto found = volumes_.find(disk);
    return found == volumes_.end() ? disk : found->second;
}

// The set's last disk: the highest volume of the set on any image; without a known identity the
// highest image there is.
std::optional<int> RestoreRun::last_of_set() const {
    if (!volumes_.empty()) return volumes_.rbegin()->first;
    return disks_->last_disk();
}

// Opens disk `disk`, or else the first disk after it that can be opened, naming each one passed
// over; the walk then goes on at the first file that begins on the disk opened.
Opened RestoreRun::open_from(int disk) {
    return open_from(disk, std::nullopt);
}

// The same, with the last disk image if the caller has looked for it. Finding it looks at every
// possible image, so that is left until a disk is missing: an image that is there is no later
// than the last.
Opened RestoreRun::open_from(int disk, std::optional<int> last) {
    auto within = [&](int d) {
        if (disks_->uses_device()) return d <= MostDisks;
        if (!last && d == disk && disk_exists(d)) return true;
        if (!last) last = last_of_set().value_or(0);
        return d <= *last;
    };
    for (int d = disk; within(d); ++d) {
        if (d > disk) KT_SETWANT(static_cast<int16_t>(d));
        if (open_volume(d, KtWantedVolume))
            return d == disk ? Opened::AsAsked : Opened::AfterSkipping;
        console_.complain("disk " + std::to_string(d) +
                          " skipped: the files on it cannot be restored");
        skipped_disks_.push_back(d);
    }
    throw NoDiskLeft();
}

Opened RestoreRun::next_volume() {
    KT_RVOLEND();
    const int disk = KTWANTVOLN();
    if (disks_->uses_device() || disk_exists(disk)) return open_from(disk, std::nullopt);
    // The set goes on past the last image: the disks from here on are missing.
    const int last = last_of_set().value_or(0);
    // A walked last disk cannot tell whether the set ends with it.
    if (disk > last && walked_disk_ == last) throw NoDiskLeft();
    if (disk > last) {
        console_.complain("disk " + std::to_string(disk) +
                          " skipped: the files on it cannot be restored");
        skipped_disks_.push_back(disk);
        throw NoDiskLeft();
    }
    return open_from(disk, last);
}

void RestoreRun::fail(const std::string& name, const std::string& reason) {
    ++failed_;
    if (comparison_)
        comparison_->unreadable(name, reason);
    else
        console_.complain((writes_files() ? "not restored: " : "bad: ") + name + ": " + reason);
}

void RestoreRun::account(const std::string& name) {
    if (accounted_) std::fwrite(name.c_str(), 1, name.size() + 1, accounted_.get());
}

bool RestoreRun::selected(const std::string& name) const {
    return choice_.takes(name);
}

// Each pattern that took no file is named: the user mistyped it, or the set lacks the file.
bool RestoreRun::name_unmatched_patterns() {
    const auto unmatched = choice_.unmatched();
    for (const auto& pattern : unmatched)
        console_.complain("nothing matched '" + pattern + "'");
    return unmatched.empty();
}

// Why the target took fewer bytes than written: the host's reason. A full file system stops
// the walk; a file size limit fails only the files above it.
std::string RestoreRun::short_write_reason() {
    const int error = dos::last_host_error();
    target_refused_ = true;
    if (error != EFBIG) target_full_ = true;
    return std::strerror(error == EFBIG || error == EDQUOT || error == EPERM ? error : ENOSPC);
}

// Restores the current file's data into dos_target; why not, when it failed.
std::optional<std::string> RestoreRun::restore_data(const std::string& name,
                                                    const std::string& dos_target) {
    target_refused_ = false;
    for (;;) {
        const int16_t result = KT_RFILEBE(dos_target.c_str(), KtModeNormal);
        if (result == KtStepDone) break;
        if (result == KtFailed) {
            const std::string reason =
                file_error_line(name, FileStage::Opening) + " " + engine_error_text();
            KT_RFILEBE(dos_target.c_str(), KtModeAbandon);
            return reason;
        }
    }
    for (;;) {
        // A cancel stops inside a long file too; the partial file goes with the unwinding.
        if (cancel_requested()) {
            KT_RFILERE(KtModeAbandon);
            stop_if_cancel_requested();
        }
        const int16_t result = KT_RFILERE(0);
        if (result == KtChunkWritten) {
            report_progress();
            continue;
        }
        if (result == KtDataComplete) break;
        if (result == KtNextVolume) {
            Opened opened = Opened::AfterSkipping;
            try {
                opened = next_volume();
            } catch (const NoDiskLeft&) {
                KT_RFILERE(KtModeAbandon);
                throw;
            }
            if (opened == Opened::AsAsked) continue;
            // The rest of the file's data was on a disk that is not there.
            KT_RFILERE(KtModeAbandon);
            return std::string("data lost with a skipped disk");
        }
        // A write the target refused is told by the host's reason alone: nothing was misread.
        if (KTDOSERROR() == static_cast<int>(dos::Error::DiskFull)) {
            const std::string reason = short_write_reason();
            KT_RFILERE(KtModeAbandon);
            return reason;
        }
        const std::string reason = engine_error_text();
        // The question needs its cause before it; the run's report of the file follows it.
        if (console_.interactive())
            console_.complain(file_error_line(name, FileStage::Reading) + " " +
                              engine_error_text());
        // Nobody to ask: the file is skipped, and the message above already said why.
        if (console_.interactive() &&
            console_.ask(texts::SkipFilePrompt, Answer::Yes) == Answer::No)
            throw Cancelled();
        KT_RFILERE(KtModeAbandon);
        return file_error_line(name, FileStage::Reading) + " " + reason;
    }
    if (KT_RFILEEN(KtModeNormal) != KtStepDone) {
        const int error = KTERROR();
        if (kt_LastError() == KtError::CrcMismatch)
            return std::string(texts::engine_error(error, 0));
        // The target is written behind: a full one may be told only by the close.
        if (KTDOSERROR() == static_cast<int>(dos::Error::DiskFull)) return short_write_reason();
        target_refused_ = true;
        const auto dos_error = static_cast<uint16_t>(KTDOSERROR());
        const int host = dos::host_error_behind(static_cast<dos::Error>(dos_error));
        return texts::engine_error(error, dos_error) +
               (host != 0 ? " (" + std::string(std::strerror(host)) + ")" : "");
    }
    // A CRC cannot tell data cut short to zeros from zeros; the size the record gives can.
    if (KTFILEWRIT() != KTFILESIZE())
        return "data lost: " + std::to_string(KTFILEWRIT()) + " of " +
               std::to_string(KTFILESIZE()) + " bytes came back";
    return std::nullopt;
}

// Whether the file at a place may be replaced, as the options say or the user answers; an
// answer for all files holds for the rest of the run.
bool RestoreRun::overwrite_allowed(const TargetFolder::Place& place) {
    const ExistingFiles existing =
        answered_for_all_ != ExistingFiles::Ask ? answered_for_all_ : options_.existing;
    if (existing == ExistingFiles::Overwrite) return true;
    if (existing == ExistingFiles::Keep) return false;
    console_.say(texts::file_exists(place.host));
    console_.say(texts::OverwriteWarning);
    const EachAnswer answer = console_.ask_each(texts::OverwriteFilePrompt, Answer::No);
    if (answer == EachAnswer::All) answered_for_all_ = ExistingFiles::Overwrite;
    if (answer == EachAnswer::None) answered_for_all_ = ExistingFiles::Keep;
    return answer == EachAnswer::Yes || answer == EachAnswer::All;
}

namespace {

// A file being restored under its temporary name: removed unless it was moved away, so that
// no way out of the restore (a cancel, a lost disk) leaves it behind.
class PartialFile {
  public:
    explicit PartialFile(std::string dos_path) : path_(std::move(dos_path)) {}
    ~PartialFile() {
        if (!path_.empty()) TargetFolder::discard(path_);
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    const std::string& path() const { return path_; }
    void moved() { path_.clear(); }

  private:
    std::string path_;
};

} // namespace

void RestoreRun::take_file(const std::string& name) {
    if (options_.test)
        check_file(name);
    else if (options_.compare)
        compare_file(name);
    else
        restore_file(name);
}

// Reads the file's data into dos_target, a file of no user's; a file cut off by a missing
// last disk is named before the walk ends.
std::optional<std::string> RestoreRun::read_data(const std::string& name,
                                                 const std::string& dos_target) {
    try {
        return restore_data(name, dos_target);
    } catch (const NoDiskLeft&) {
        account(name);
        fail(name, "data lost with a skipped disk");
        throw;
    }
}

// Reads the file's data through the whole restore path into the drive that keeps nothing.
void RestoreRun::check_file(const std::string& name) {
    progress_.file("Testing " + name);
    if (const auto failure = read_data(name, check_target()))
        fail(name, *failure);
    else if (!KTFILECRC())
        ++unchecked_;
    else
        ++restored_;
}

// Reads the file back into a scratch file and holds it against the one on disk.
void RestoreRun::compare_file(const std::string& name) {
    progress_.file("Comparing " + name);
    const ScratchName scratch(session_.private_folder());
    if (scratch.path().empty()) {
        fail(name, "no temporary file can be made: " + std::string(std::strerror(errno)));
        return;
    }
    const StoredFile stored = stored_file_of_record();
    if (const auto failure = read_data(name, dos_path_of(scratch.path())))
        fail(name, *failure);
    else
        comparison_->compare(stored, scratch.path());
}

void RestoreRun::restore_file(const std::string& name) {
    if (!KTFILECRC()) met_no_crc_ = true;
    if (auto failure = target_.prepare()) {
        console_.complain(*failure);
        throw Cancelled();
    }
    auto place = target_.place_of(name);
    if (!place) {
        fail(name, "refused: it would be written outside '" + target_.root() + "'");
        return;
    }
    // A file restored earlier in this run is never replaced by a later record of its name.
    std::optional<std::string> restored_before;
    if (target_.restored_this_run(*place)) {
        restored_before = place->host;
        place = target_.place_beside(*place);
        if (!place) {
            fail(*restored_before, "the set holds two files of this name; the first is restored");
            return;
        }
    }
    // Known before any look-up, which on some file systems may answer from a stale cache.
    if (target_.restored_under_another_name(*place)) {
        fail(place->host, TakenInAnotherCase);
        return;
    }
    if (const auto unwritable = target_.unwritable_folder_of(*place)) {
        if (unwritable->first)
            console_.complain("cannot write in '" + unwritable->folder +
                              "': " + unwritable->reason);
        const bool in_it = fs::path(place->host).parent_path() == unwritable->folder;
        fail(place->host,
             in_it ? "its folder cannot be written" : "a folder on its way cannot be written");
        return;
    }
    bool replace = false;
    switch (target_.what_is_at(*place)) {
    case TargetFolder::Found::Nothing:
        break;
    case TargetFolder::Found::Refused:
        fail(place->host,
             "refused: a symbolic link or special file is in its place or on the way there");
        return;
    case TargetFolder::Found::Folder:
        fail(place->host, "refused: a folder of that name is there");
        return;
    case TargetFolder::Found::File:
        if (!overwrite_allowed(*place)) {
            // Kept only when it is the file of this very name, not one of other letters that
            // the file system takes for it.
            if (target_.found_under_other_letters(*place))
                fail(place->host, FoundInAnotherCase);
            else
                ++skipped_;
            return;
        }
        replace = true;
        break;
    }
    if (auto failure = target_.make_folders(*place)) {
        fail(place->host, *failure);
        return;
    }
    progress_.file("Restoring " + place->host);
    PartialFile partial(target_.temporary_name(*place));
    std::optional<std::string> failure;
    try {
        failure = restore_data(place->host, partial.path());
    } catch (const NoDiskLeft&) {
        failure = "data lost with a skipped disk";
        account(name);
        if (auto kept =
                KTFILEWRIT() > 0 ? target_.keep_damaged(partial.path(), *place) : std::nullopt)
            partial.moved();
        fail(place->host, *failure);
        throw;
    }
    if (!failure) {
        if (target_.commit(partial.path(), *place, replace)) {
            partial.moved();
            target_.note_restored(*place);
            if (restored_before)
                fail(*restored_before,
                     "the set holds two files of this name; the first is restored, this one is "
                     "kept as " +
                         place->host);
            else
                ++restored_;
            return;
        }
        // A file of that name came meanwhile: it is not replaced.
        if (dos::last_host_error() == EEXIST) {
            ++skipped_;
            return;
        }
        fail(place->host, "cannot move it into place: " + host_reason());
        return;
    }
    // What could be read is worth keeping for whoever recovers an old disk, but never under the
    // file's own name, where it would pass for good or replace a good copy. A file the target
    // refused had good data: its piece would only hold space on a full file system.
    if (KTFILEWRIT() > 0 && !target_refused_) {
        if (auto kept = target_.keep_damaged(partial.path(), *place)) {
            partial.moved();
            *failure += "; what could be read is kept as " + *kept;
        }
    }
    fail(place->host, *failure);
}

void RestoreRun::list_set() {
    const auto last = last_of_set();
    if (!disks_->uses_device() && !last) {
        console_.complain("no disk image matches '" + options_.disk_pattern + "'");
        throw Cancelled();
    }
    int disk = last.value_or(1);
    const bool asked = disks_->uses_device() && console_.interactive();
    if (asked && !request_disk(console_, *disks_, disk, letter(), WantedDisk::Last))
        throw Cancelled();
    // Without the disk that holds the log, the records of the set's other disks are listed;
    // images that name no set at all hold nothing to list.
    const auto without_log = [&] {
        if (!identity_ || identity_->empty()) throw Cancelled();
        list_records();
    };
    if (!open_volume(disk, KtAnyVolume, asked ? DiskPrompt::Asked : DiskPrompt::Ask))
        return without_log();
    for (;;) {
        const int16_t result = KT_RLOGHEA(KtModeNormal);
        if (result == KtStepDone) break;
        if (result == KtNextVolume) {
            KT_RVOLEND();
            disk = KTWANTVOLN();
            if (disk < 1) {
                console_.complain("the set holds no file record");
                throw Cancelled();
            }
            if (!open_volume(disk, KtWantedVolume)) return without_log();
            continue;
        }
        console_.complain(disks_->describe(image_of(disk)) + ": " + engine_error_text());
        return list_records();
    }
    if (!KT_ISLOGFI()) {
        console_.complain("the last file of the set is not its log");
        return list_records();
    }
    const int log_disk = KTVOLNUM();
    const std::string source =
        disks_->uses_device() ? disks_->describe(log_disk) : disks_->path_of(image_of(log_disk));
    const File log = read_log_data();
    if (!log) return list_records();
    const int last_disk = KTVOLNUM(); // where the log ends, which ends the set
    const SetComparison places(fs::absolute(options_.to).lexically_normal().string(), console_);
    BeginningDisks beginnings(*disks_);
    listed_in_part_ = !print_listing(
        log.get(), choice_, options_.json ? ListForm::Json : ListForm::Text, source, last_disk,
        {[&](const std::string& name) { return places.host_path_of(name); },
         [&](const std::string& name) { return beginnings.take(name); },
         [&](const std::string& start) { return beginnings.holds_name_beginning(start); }},
        console_);
}

// Without the set's log, the listing is what the disks' own records say: every file record the
// patterns select, from the first disk on, and what could not be read, disk by disk. As JSON,
// each file is what the log would give less its ratio, and the summary has no catalogue.
void RestoreRun::list_records() {
    console_.complain("the set's log cannot be read; the file records of its disks follow instead");
    listed_without_log_ = true;
    KT_RLOGHEA(KtModeAbandon);
    KT_RVOLEND();
    KT_SETWANT(1);
    const SetComparison places(fs::absolute(options_.to).lexically_normal().string(), console_);
    unsigned long files = 0, bytes = 0;
    std::set<int> disks;
    try {
        open_from(1);
        for (;;) {
            const int16_t result = next_record();
            if (result == KtStepDone) {
                const std::string name = KTFILENAME();
                disks.insert(KTVOLNUM());
                if (!selected(name)) continue;
                const StoredFile stored = stored_file_of_record();
                ++files;
                bytes += stored.size;
                if (!options_.json) {
                    console_.say(name);
                    continue;
                }
                const SavedFile record{
                    name,       stored.size, stored.dos_date, stored.dos_time, stored.attributes,
                    KTCMPTYPE()};
                console_.say(json_of_file(listed_file_of_record(record), places.host_path_of(name),
                                          KTVOLNUM()));
            } else if (result == KtNextVolume) {
                next_volume();
            } else {
                break;
            }
        }
    } catch (const NoDiskLeft&) {
    }
    if (options_.json)
        console_.say(json_summary(std::nullopt, files, bytes, static_cast<int>(disks.size())));
}

// Restores the log file whose record was just read into a scratch file and returns it open
// for reading from its start; nothing when it could not be read.
File RestoreRun::read_log_data() {
    const ScratchName temp(session_.private_folder());
    if (temp.path().empty()) {
        fail(KTFILENAME(), "no temporary file can be made: " + std::string(std::strerror(errno)));
        return nullptr;
    }
    if (auto failure = restore_data(KTFILENAME(), dos_path_of(temp.path()))) {
        fail(KTFILENAME(), *failure);
        return nullptr;
    }
    return File(std::fopen(temp.path().c_str(), "rb"));
}

// When the walk did not reach the end of the set, its log is still found from the last disk.
void RestoreRun::read_log_from_last_disk() {
    const auto last = last_of_set();
    if (disks_->uses_device() || !last) return;
    for (int disk = *last; disk >= 1; --disk) {
        if (std::find(skipped_disks_.begin(), skipped_disks_.end(), disk) != skipped_disks_.end())
            return;
        if (!disk_exists(disk)) return;
        KT_RVOLEND();
        if (auto failure = disks_->insert(image_of(disk), Creation::MustExist)) return;
        KT_SETWANT(static_cast<int16_t>(disk));
        if (KT_RVOLBEG(KtWantedVolume) != 0) return;
        const int16_t result = KT_RLOGHEA(KtModeNormal);
        if (result == KtStepDone) {
            if (KT_ISLOGFI()) log_ = read_log_data();
            return;
        }
        KT_RLOGHEA(KtModeAbandon);
        if (result != KtNextVolume) return;
    }
}

// The log on the last disk is read before the walk when the disks are images (a drive would
// want the last disk first): its names tell a record whose name was damaged from a file of the
// set, and on a terminal the progress line shows the run's totals from it.
void RestoreRun::read_log_before_walk() {
    if (disks_->uses_device()) return;
    const int failed_before = failed_;
    read_log_from_last_disk();
    log_unreadable_ = failed_ != failed_before;
    KT_RVOLEND();
    KT_SETWANT(1);
    if (!log_) return;
    // A copy of the patterns: counting is not the walk's use of them.
    const FileChoice counted_choice = choice_;
    // Where each selected file begins is worth finding only when some files are left out.
    const bool some_left_out = !options_.patterns.empty() || !options_.excluded.empty();
    std::optional<BeginningDisks> beginnings;
    if (some_left_out && identity_ && !identity_->empty()) beginnings.emplace(*disks_);
    std::optional<int> first_disk;
    bool beginnings_known = beginnings.has_value();
    // A line of no known kind (the rest of a name with a line break in it) leaves the log's
    // count of the selected files in doubt.
    bool every_line_read = true;
    uint64_t files = 0, bytes = 0;
    std::string line;
    // Lines of no known kind in a row, joined again: a short name with CR LF in it cuts its
    // file's line inside the columns, and the record of that file must still hold up.
    std::string broken;
    int pieces = 0;
    for (bool more = true; more;) {
        more = read_log_line(log_.get(), line);
        if (!known_log_line(line)) {
            every_line_read = false;
            broken = pieces++ == 0 ? line : broken + "\r\n" + line;
            if (const auto listed = listed_file_of_log_line(broken)) {
                logged_names_.insert(logged_key(listed->name));
                pieces = 0;
            } else if (pieces == MostPiecesOfALogLine) {
                pieces = 0;
            }
            continue;
        }
        pieces = 0;
        unsigned volume = 0;
        unsigned long data_bytes = 0;
        if (std::sscanf(line.c_str(), "V %u %lu", &volume, &data_bytes) == 2 && volume >= 1 &&
            volume <= MostDisks) {
            volume_data_bytes_.resize(std::max<size_t>(volume_data_bytes_.size(), volume));
            volume_data_bytes_[volume - 1] = static_cast<uint32_t>(data_bytes);
        } else if (const auto listed = listed_file_of_log_line(line)) {
            logged_names_.insert(logged_key(listed->name));
            if (counted_choice.takes(listed->name)) {
                ++files;
                bytes += listed->size;
                const auto begins = beginnings ? beginnings->take(listed->name) : std::nullopt;
                if (!begins) beginnings_known = false;
                if (begins && (!first_disk || begins->disk < *first_disk))
                    first_disk = begins->disk;
            }
        }
    }
    std::rewind(log_.get());
    if (progress_.shows_totals()) progress_.expect(files, bytes);
    if (!some_left_out || !every_line_read) return;
    selected_in_log_ = files;
    if (beginnings_known && first_disk) first_wanted_disk_ = *first_disk;
}

// A record's name holds up when the set's log, where it was read, lists it: a name cut short or
// changed by damage would restore a file the set never held.
// Whether a line of the log is of a kind it holds: a comment, a volume, a file not saved, the
// summary, or a saved file.
bool RestoreRun::known_log_line(const std::string& line) {
    std::string text = line;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty()) return true;
    for (const char* kind : {"C ", "V ", "E "})
        if (text.compare(0, 2, kind) == 0) return true;
    return saved_name_of_log_line(text).has_value();
}

bool RestoreRun::name_holds_up(const std::string& name) const {
    return logged_names_.empty() || logged_names_.contains(logged_key(name));
}

// Where the run stands within the file being read and within its disk.
void RestoreRun::report_progress() {
    // The log read before the walk is no part of it.
    if (!progress_.shows_totals() || !set_entered_) return;
    const size_t volume = static_cast<size_t>(KTVOLNUM());
    const uint64_t disk_bytes =
        volume >= 1 && volume <= volume_data_bytes_.size() && volume_data_bytes_[volume - 1] > 0
            ? volume_data_bytes_[volume - 1]
            : media::geometry_of(type_).total_bytes();
    const auto at = static_cast<uint64_t>(static_cast<uint32_t>(KTVOLBYTES()));
    progress_.at(files_done_, bytes_done_ + static_cast<uint32_t>(KTFILEWRIT()),
                 static_cast<int>(std::min<uint64_t>(100, at * 100 / disk_bytes)));
}

// Reads the log on to the next saved file the patterns select. False at the end of the log.
bool RestoreRun::next_logged(std::string& name) const {
    std::string line;
    for (bool more = true; more;) {
        more = read_log_line(log_.get(), line);
        if (auto logged = saved_name_of_log_line(line); logged && selected(*logged)) {
            name = std::move(*logged);
            return true;
        }
    }
    return false;
}

// Whether the rest of the log lists `name`; the log is left where it stood.
bool RestoreRun::later_in_log(const std::string& name) const {
    const long at = std::ftell(log_.get());
    std::string logged;
    bool found = false;
    while (!found && next_logged(logged))
        found = logged == name;
    std::fseek(log_.get(), at, SEEK_SET);
    return found;
}

// Every file the log lists that the walk neither restored nor named was lost with a skipped
// disk or a damaged record: each is named. The log lists the files in the order they were
// stored, which is the order the walk met them, so the names accounted for are read alongside
// it. A name the rest of the log does not list (a record the log leaves out, a disk given
// again) is passed over.
void RestoreRun::name_lost_files() {
    const bool may_have_lost = !skipped_disks_.empty() || unreadable_records_ > 0 || target_full_;
    if (!log_) {
        if (may_have_lost)
            console_.complain(
                "the set's log could not be read: the files lost cannot be named from it");
        return;
    }
    if (!accounted_ || std::fflush(accounted_.get()) != 0 || std::ferror(accounted_.get()) != 0) {
        if (may_have_lost)
            console_.complain("the names restored could not be kept: files lost with the skipped "
                              "disks cannot be named");
        return;
    }
    // The log is line by line: a name with a line break in it reads there as the text before
    // the break, which no record carries. Such a name met is no loss.
    std::set<std::string> broken;
    std::rewind(accounted_.get());
    for (std::string name; read_until(accounted_.get(), '\0', name);)
        if (name.find('\n') != std::string::npos) broken.insert(logged_key(name));
    std::rewind(accounted_.get());
    std::string met, logged;
    bool have_met = read_until(accounted_.get(), '\0', met);
    bool met_is_later = false; // the log lists `met` further on
    while (next_logged(logged)) {
        while (have_met && met != logged && !met_is_later) {
            met_is_later = later_in_log(met);
            if (!met_is_later) have_met = read_until(accounted_.get(), '\0', met);
        }
        if (have_met && met == logged) {
            have_met = read_until(accounted_.get(), '\0', met);
            met_is_later = false;
            continue;
        }
        if (broken.count(logged) != 0) continue;
        const auto place = writes_files() ? target_.place_of(logged) : std::nullopt;
        fail(place ? place->host : logged, target_full_ ? "the target file system is full"
                                                        : "data lost on a missing or damaged disk");
    }
    losses_named_ = true;
}

// The next record of the set: 2 a file, 3 the set's log, 6 the next disk is wanted. A damaged
// record is passed over, and a stretch of them is told in one line; a record that DOS cannot
// read cannot be passed over, so the rest of its disk is given up. An index that ends the set
// without the set's log is damaged where a later disk of the set is there to go on with.
int16_t RestoreRun::next_record() {
    int damaged = 0;
    auto tell_damaged = [&] {
        if (damaged == 0) return;
        console_.complain("disk " + std::to_string(KTVOLNUM()) + ": " +
                          (damaged == 1 ? std::string("a damaged file record was")
                                        : std::to_string(damaged) + " damaged file records were") +
                          " passed over");
        damaged = 0;
    };
    for (;;) {
        const int16_t result = KT_RREADHE(KtModeNormal);
        if (result == KtEndOfSet && !KT_ISLOGFI()) {
            tell_damaged();
            const int disk = KTVOLNUM();
            ++unreadable_records_;
            if (disks_->uses_device() || disk >= last_of_set().value_or(0)) {
                console_.complain("disk " + std::to_string(disk) +
                                  ": the set ends here without its log");
                return result;
            }
            console_.complain("disk " + std::to_string(disk) +
                              ": its index ends the set early; it is damaged");
            skip_rest_of_disk(disk);
            continue;
        }
        if (result == KtStepDone && !name_holds_up(KTFILENAME())) {
            ++unreadable_records_;
            ++damaged;
            continue;
        }
        if (result != KtFailed) {
            tell_damaged();
            return result;
        }
        ++unreadable_records_;
        if (kt_LastError() == KtError::NotBackupDisk && ++damaged <= MostRecordsPerDisk) continue;
        tell_damaged();
        const int disk = KTVOLNUM();
        console_.complain(disks_->describe(image_of(disk)) + ": a file record cannot be read (" +
                          engine_error_text() + "); the rest of the disk is skipped");
        skip_rest_of_disk(disk);
    }
}

// Leaves the rest of `disk` and goes on with the first disk after it that can be opened.
void RestoreRun::skip_rest_of_disk(int disk) {
    KT_RREADHE(KtModeAbandon);
    KT_RVOLEND();
    skipped_disks_.push_back(disk);
    KT_SETWANT(static_cast<int16_t>(disk + 1));
    next_volume();
}

ExitStatus RestoreRun::run() {
    try {
        if (!configure()) return setup_failure_;
        find_volumes();
        if (options_.list) {
            list_set();
            const bool all_matched = name_unmatched_patterns();
            return all_matched && !listed_without_log_ && !listed_in_part_ ? ExitStatus::Done
                                                                           : ExitStatus::SomeFailed;
        }
        if (!disks_->uses_device() && volumes_.empty() && !disks_->last_disk()) {
            console_.complain("no disk image matches '" + options_.disk_pattern + "'");
            throw Cancelled();
        }
        if (const ScratchName names(session_.private_folder()); !names.path().empty())
            accounted_.reset(std::fopen(names.path().c_str(), "w+b"));
        try {
            read_log_before_walk();
            KT_SETWANT(static_cast<int16_t>(first_wanted_disk_));
            open_from(first_wanted_disk_);
            for (;;) {
                stop_if_cancel_requested();
                if (selected_in_log_ && files_done_ >= *selected_in_log_) break;
                const int16_t result = next_record();
                if (result == KtStepDone) {
                    const std::string name = KTFILENAME();
                    if (selected(name)) {
                        take_file(name);
                        ++files_done_;
                        bytes_done_ += static_cast<uint32_t>(KTFILESIZE());
                        account(name);
                        // Nothing more fits: the files not reached are named from the log.
                        if (target_full_) throw NoDiskLeft();
                    }
                    continue;
                }
                if (result == KtEndOfSet) {
                    if (KT_ISLOGFI() && !log_ && !log_unreadable_) log_ = read_log_data();
                    break;
                }
                if (result == KtNextVolume) next_volume();
            }
        } catch (const NoDiskLeft&) {
        }
        if (!log_ && !log_unreadable_) read_log_from_last_disk();
        name_lost_files();
        KT_RVOLEND();
        disks_->eject();
    } catch (const Cancelled&) {
        console_.say(texts::RestoreCancelled);
        return ExitStatus::Cancelled;
    }
    progress_.finish(files_done_, bytes_done_);
    console_.end_progress();
    const bool all_matched = name_unmatched_patterns();
    if (comparison_) {
        // A host file stands where a stored name would restore it: the name is its path below
        // the root, on drive C.
        const fs::path root = fs::absolute(options_.to).lexically_normal();
        comparison_->name_files_missing_from_set([&](const std::string& host) {
            return choice_.takes(
                dos_path_of("/" + fs::path(host).lexically_relative(root).string()));
        });
    }
    if (options_.test)
        console_.say(
            check_summary(restored_, failed_, unchecked_, static_cast<int>(skipped_disks_.size())));
    else if (comparison_)
        console_.say(comparison_->summary());
    // Files kept because --existing keep said so were kept as asked.
    const bool kept_as_asked = options_.existing == ExistingFiles::Keep;
    // A test that could not check a file cannot call the set good.
    // A disk skipped lost nothing unnamed once the log has named every file not restored: one
    // that held none of the files chosen leaves the run complete.
    const bool every_file_back =
        failed_ == 0 && unchecked_ == 0 && (skipped_ == 0 || kept_as_asked) &&
        (skipped_disks_.empty() || losses_named_) && unreadable_records_ == 0;
    if (!options_.test && !comparison_) {
        // A name asked for that the set does not hold is a file not restored.
        console_.say(every_file_back && all_matched ? texts::RestoreComplete
                                                    : texts::RestoreIncomplete);
        console_.say(counted(static_cast<size_t>(restored_), "file") + " restored" +
                     (failed_ == 0 ? "" : ", " + std::to_string(failed_) + " failed") +
                     (skipped_ == 0 ? "" : ", " + std::to_string(skipped_) + " kept as they were") +
                     ".");
        if (met_no_crc_)
            console_.say("The set's files carry no CRC: damage to their data could not be seen.");
    }
    const bool complete =
        every_file_back && all_matched && (!comparison_ || comparison_->differing() == 0);
    return complete ? ExitStatus::Done : ExitStatus::SomeFailed;
}

} // namespace

ExitStatus run_restore(const RestoreOptions& options) {
    RestoreRun run(options);
    return run.run();
}

} // namespace frontend
