#include "frontend/backup_run.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "engine/core/kt_api.h"
#include "engine/layout/set_format.h"
#include "frontend/disk_request.h"
#include "frontend/disk_set.h"
#include "frontend/disk_type_detect.h"
#include "frontend/file_walk.h"
#include "frontend/log_file.h"
#include "frontend/log_writer.h"
#include "frontend/set_identity.h"
#include "frontend/set_verify.h"
#include "frontend/texts.h"
#include "platform/dos/dos.h"
#include "platform/dos/dos_state.h"
#include "platform/media/medium.h"

namespace frontend {
namespace {

namespace fs = std::filesystem;

constexpr int MaxRewritesOfOneDisk = 3;

enum class Step { Begin, Data, End };

// The host's reason when a source file failed because the host refused it (a file that
// vanished keeps the system's own "File not found"); 0 otherwise.
int host_refusal(KtError error) {
    if (error != KtError::AccessDenied && error != KtError::DosFile) return 0;
    const int host = dos::host_error_behind(static_cast<dos::Error>(KTDOSERROR()));
    return host == ENOENT ? 0 : host;
}

// Where the run stands: which file (the log file comes after the last one, then the flush)
// and which of its calls.
struct Position {
    size_t file = 0;
    Step step = Step::Begin;
};

using Cancelled = RunCancelled;

// Every image the set may write, and a failed one set aside, also those not made yet: a set
// whose images lie in the tree it saves would otherwise hold its own disks. The working folder
// is asked for once, not once for each of the 999 names, and so is the clean form of a folder
// the names share.
std::vector<std::string> own_image_paths(const DiskSet& disks) {
    std::vector<std::string> paths;
    if (disks.uses_device()) return paths;
    const fs::path here = fs::current_path();
    const std::string first = disks.path_of(1);
    std::string folder, clean_folder = "/";
    for (int disk = 1; disk <= 999; ++disk) {
        const std::string image = disk == 1 ? first : disks.path_of(disk);
        if (image.empty() || (disk > 1 && image == first)) break;
        const size_t slash = image.rfind('/');
        const std::string name = image.substr(slash == std::string::npos ? 0 : slash + 1);
        std::string absolute;
        if (name.empty() || name == "." || name == "..") {
            absolute = host_absolute((here / image).string()).string();
        } else {
            const std::string in = slash == std::string::npos ? "" : image.substr(0, slash + 1);
            if (disk == 1 || in != folder) {
                folder = in;
                clean_folder = host_absolute((here / folder).string()).string();
                if (clean_folder.back() != '/') clean_folder += '/';
            }
            absolute = clean_folder + name;
        }
        paths.push_back(absolute);
        paths.push_back(absolute + ".bad");
    }
    return paths;
}

// Why the copy of the log may not go to path, if it may not: it replaces an earlier log or an
// empty file, never one of the set's own images, a link or any other file of the user's.
std::optional<std::string> log_copy_refusal(const std::string& path,
                                            const std::vector<std::string>& own_images) {
    const std::string absolute = host_absolute(path).string();
    if (std::find(own_images.begin(), own_images.end(), absolute) != own_images.end())
        return "--log '" + path + "' names a disk image of this set";
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt; // the copy tells why it fails
    if (!S_ISREG(status.st_mode))
        return "--log '" + path + "' is not a regular file; it is not replaced";
    std::ifstream in(path, std::ios::binary);
    std::string head(64, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    if (status.st_size != 0 && !begins_as_log(head))
        return "--log '" + path + "' exists and is not a backup log; it is not replaced";
    return std::nullopt;
}

class BackupRun {
  public:
    explicit BackupRun(const BackupOptions& options)
        : options_(options),
          console_("backup", options.yes ? Interaction::NeverAsk : Interaction::Ask),
          progress_(console_, options.verbosity()) {}

    ExitStatus run();

  private:
    bool configure();
    void begin_volume(int disk);
    bool request_disk(int disk) {
        return frontend::request_disk(console_, *disks_, disk, static_cast<char>('A' + drive_));
    }
    bool may_write_over(int disk);
    void name_older_sets(const std::string& identity);
    void end_volume();
    void change_volume();
    void rewrite_volume();
    void stop_if_host_refused();
    bool run_file_steps(size_t index, const std::string& name, bool is_log);
    const Candidate* file_at(size_t index);
    // Where the file at index is read from on the host; past the files, the log's path.
    std::string host_of(size_t index) {
        const Candidate* file = file_at(index);
        return file != nullptr ? file->host_path : log_.path();
    }
    void forget_files_before(size_t index);
    void take_walk_problems();
    std::vector<std::string> dates_notes() const;
    void open_log(const std::string& path);
    // A log that cannot be written ends the run.
    void check_log(bool written);
    void append_log(const std::string& text) { check_log(log_.append(text)); }
    void truncate_log(long bytes);
    void finish_log_file();
    size_t reset_archive_bits();
    bool flush();
    void report_progress(int16_t result);
    void count_totals(const Selection& selection, const std::vector<std::string>& excluded);
    bool handle_file_error(const std::string& name, Step step);

    int16_t call_step(const std::string& name, Step step, bool is_log, int16_t mode) const;

    const BackupOptions& options_;
    Console console_;
    RunProgress progress_;
    Session session_;
    std::optional<DiskSet> disks_;
    int drive_ = 0;
    media::DiskType type_ = media::DiskType::Mb144;
    std::optional<FileWalk> walk_;
    // Files from the walk, kept from where the current volume began: a volume written again
    // goes back to there, and no further.
    std::deque<Candidate> files_;
    size_t first_kept_ = 0; // index of files_.front()
    bool walk_ended_ = false;
    std::vector<Unsaved> unsaved_;        // entries the walk could not save
    std::vector<std::string> own_images_; // the set's disk images, as absolute paths
    Position position_;
    // What the run had when the current volume began, to go back to if it is written again.
    struct VolumeStart {
        Position position;
        size_t saved = 0, failed = 0, changed = 0;
        uint64_t saved_bytes = 0;
        long log_bytes = 0;
        bool log_finished = false;
    } volume_start_;
    int disk_in_drive_ = 0;
    std::map<int, int> rewrites_; // times each disk number was written again
    size_t saved_ = 0;
    uint64_t saved_bytes_ = 0; // the sizes of the files saved
    std::vector<FailedFile> failed_;
    // Files saved as far as they were read, having changed meanwhile: saved, not whole.
    std::vector<FailedFile> changed_;
    LogFile log_;             // written as files are saved
    long log_body_bytes_ = 0; // its header and file lines
    bool log_finished_ = false;
    std::vector<VolumeEntry> volumes_;
    std::string created_;
    bool volume_open_ = false;
    ExitStatus setup_failure_ = ExitStatus::Cancelled; // what a run that could not begin ends with
};

// Files named by --rle-for are tried with method 3, the others by the run's own choice.
void choose_method(const BackupOptions& options, const std::string& name) {
    if (!options.method.empty() || options.rle_for.empty()) return;
    const size_t slash = name.find_last_of("\\:");
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    const bool rle =
        std::any_of(options.rle_for.begin(), options.rle_for.end(),
                    [&](const std::string& p) { return ZRMATCHES(base.c_str(), p.c_str()); });
    KTSETCMPTY(rle ? KtMethodRunLength : KtMethodAutomatic);
}

int16_t BackupRun::call_step(const std::string& name, Step step, bool is_log, int16_t mode) const {
    switch (step) {
    case Step::Begin:
        // The log is stored as it is: its size then bounds exactly the room it needs, so it
        // begins a fresh disk only when it really does not fit.
        if (mode == KtModeNormal && is_log)
            KTSETCMPTY(KtMethodStored);
        else if (mode == KtModeNormal)
            choose_method(options_, name);
        return KT_BFILEBE(name.c_str(), mode, is_log);
    case Step::Data:
        return KT_BFILEBA(mode);
    case Step::End:
        return KT_BFILEEN(mode);
    }
    return KtFailed;
}

// The part of the disk done is the part of its tracks, which the volume writer fills in order.
void BackupRun::report_progress(int16_t result) {
    if (!progress_.shows_totals()) return;
    const media::Geometry disk = media::geometry_of(type_);
    const int tracks = disk.cylinders * disk.heads;
    const int percent = (KTCYLNUM() * disk.heads + KTHEADNUM() + 1) * 100 / tracks;
    const uint64_t reading =
        position_.step == Step::Begin ? 0 : static_cast<uint32_t>(KTFILEREAD());
    progress_.at(saved_, saved_bytes_ + reading, percent,
                 texts::cylinder_progress(result == KtTrackFormatted, KTCYLNUM(), KTHEADNUM()));
}

// The files and bytes the run will save, for the progress line: the same walk, done first.
void BackupRun::count_totals(const Selection& selection, const std::vector<std::string>& excluded) {
    FileWalk walk(options_.paths, selection, excluded);
    uint64_t files = 0, bytes = 0;
    while (const auto file = walk.next()) {
        stop_if_cancel_requested();
        struct stat info {};
        if (::stat(file->host_path.c_str(), &info) == 0)
            bytes += static_cast<uint64_t>(info.st_size);
        ++files;
    }
    progress_.expect(files, bytes);
}

bool BackupRun::configure() {
    const auto type =
        disk_type_for(options_.type, DiskSet(options_.disk_pattern, "", 0, type_).path_of(1),
                      !options_.device.empty());
    if (type.failure) {
        console_.complain(*type.failure);
        return false;
    }
    const auto choice =
        choose_drive(session_, console_, options_.drive, type.type, texts::BackupDrivePrompt);
    if (!choice) return false;
    drive_ = choice->drive;
    type_ = choice->type;
    disks_.emplace(options_.disk_pattern, options_.device, drive_, type_);

    KTSETDISKT(static_cast<int16_t>(drive_), static_cast<int16_t>(type_));
    KTSETSETNA(options_.set_name.c_str());
    KTSETCMPST(static_cast<int16_t>(options_.compression == "none"  ? 0
                                    : options_.compression == "lzw" ? 2
                                                                    : 1));
    if (!options_.method.empty())
        KTSETCMPTY(static_cast<int16_t>(options_.method == "store" ? 0
                                        : options_.method == "lzw" ? 1
                                                                   : 3));
    KTSETMINSV(static_cast<int16_t>(options_.min_saving));
    KTSETVERIF(!options_.no_verify);
    KTSETCRC(!options_.no_crc);
    KTSETALWAY(options_.always_format);
    KTSETOVERW(static_cast<int16_t>(options_.overwrite));
    KTSETINCRE(options_.incremental);
    KTSETRESET(options_.reset_archive);
    // The bits are cleared after the last disk: a file edited meanwhile must still count as
    // changed, so what is recorded with the cleared bit is the file as it was read.
    dos::remember_reads(options_.reset_archive);
    KTSETINCEM(!options_.no_empty);
    KTSETBEGDA(options_.begin_date.c_str());
    KTSETENDDA(options_.end_date.c_str());
    if (auto failure = session_.make_private_folder(options_.temp_dir)) {
        console_.complain(*failure);
        return false;
    }

    auto source = password_from(options_.password_file);
    if (source.failure) {
        console_.complain(*source.failure);
        setup_failure_ = ExitStatus::Usage;
        return false;
    }
    if (!source.password && options_.encrypt) {
        source.password = console_.read_secret("Password: ");
        if (source.password) {
            const auto again = console_.read_secret("Password again: ");
            if (!again || *again != *source.password) {
                console_.complain("the passwords differ");
                return false;
            }
        }
    }
    if (options_.encrypt && (!source.password || source.password->empty())) {
        console_.complain("--encrypt needs a password (--password-file or QUORVEX_PASSWORD)");
        setup_failure_ = ExitStatus::Usage;
        return false;
    }
    if (source.password) {
        warn_about_password(console_, *source.password,
                            options_.encrypt ? PasswordUse::Encipher : PasswordUse::GuardOnly);
        KTSETPASSW(source.password->c_str());
    }
    KTSETENCRY(options_.encrypt ? 1 : 0);

    if (init_with_unused_identity(static_cast<int16_t>(drive_), disks_->identities()) != 0) {
        console_.complain("drive " + std::string(1, static_cast<char>('A' + drive_)) + ": " +
                          engine_error_text());
        return false;
    }
    return true;
}

// Puts disk number `disk` in and begins a volume on it, asking for another disk while the
// inserted one cannot be used.
// The user's leave to overwrite a disk holds for the disk in the drive when it was given:
// the volume is begun again on it without a new insert.
void BackupRun::begin_volume(int disk) {
    int16_t skip_checks = KtCheckDisk;
    for (bool insert = true;;) {
        if (insert) {
            if (disks_->uses_device() && console_.interactive() && !request_disk(disk))
                throw Cancelled();
            if (!may_write_over(disk)) {
                if (!console_.interactive() || !request_disk(disk)) throw Cancelled();
                continue;
            }
            if (auto failure = disks_->insert(disk, Creation::CreateBlank)) {
                console_.complain(*failure);
                throw Cancelled();
            }
            // Held to the end: a second run can neither begin at disk 1 while this one writes
            // the later disks nor write over a disk this one finished.
            if (!disks_->uses_device()) media::keep_image_locked(disks_->path_of(disk));
            disk_in_drive_ = disk;
        }
        insert = true;
        if (KT_BVOLBEG(skip_checks) == 0) {
            volume_open_ = true;
            volume_start_ = {position_,    saved_,          failed_.size(), changed_.size(),
                             saved_bytes_, log_body_bytes_, log_finished_};
            forget_files_before(position_.file);
            progress_.disk(disk, disks_->describe(disk));
            return;
        }
        skip_checks = KtCheckDisk;
        stop_if_host_refused();
        const KtError error = kt_LastError();
        const std::string image = disks_->describe(disk);
        switch (error) {
        case KtError::NotReady:
            console_.complain_about(image, {texts::DriveNotReady});
            break;
        case KtError::SameSetDisk:
            console_.complain_about(image, {texts::same_set_disk(KTVOLNUM())});
            break;
        case KtError::WriteProtected:
            console_.complain_about(image, {texts::WriteProtected});
            break;
        case KtError::WrongMediaType:
            console_.complain_about(
                image, {std::begin(texts::BackupWrongMedia), std::end(texts::BackupWrongMedia)});
            break;
        case KtError::SystemArea:
            console_.complain_about(image, {std::begin(texts::SystemAreaUnusable),
                                            std::end(texts::SystemAreaUnusable)});
            break;
        case KtError::DiskHasData: {
            console_.say(image + ": " + texts::DiskHasData[0]);
            const Answer answer = console_.ask(texts::DiskHasData[1],
                                               options_.overwrite_disks ? Answer::Yes : Answer::No);
            if (answer == Answer::Yes) {
                skip_checks = KtSkipChecks;
                insert = false;
                continue;
            }
            break;
        }
        default:
            console_.complain(image + ": " + engine_error_text());
            break;
        }
        // The disk cannot be used: another one is needed, which only a person can give.
        if (!console_.interactive()) throw Cancelled();
        if (!disks_->uses_device() && !request_disk(disk)) throw Cancelled();
    }
}

// Somebody's file where a disk image belongs is written over only when the user says so.
bool BackupRun::may_write_over(int disk) {
    if (options_.overwrite_disks) return true;
    const auto stranger = disks_->stranger_at(disk);
    if (!stranger) return true;
    if (!console_.interactive()) {
        console_.complain(*stranger + "; it is written over only with --overwrite-disks");
        return false;
    }
    console_.say(*stranger + ".");
    return console_.ask(texts::DiskHasData[1], Answer::No) == Answer::Yes;
}

// Images the set did not reach keep another set's volumes; saying so keeps them from being
// taken for this set's.
void BackupRun::name_older_sets(const std::string& identity) {
    const int last = volumes_.empty() ? 0 : static_cast<int>(volumes_.back().number);
    const auto older = disks_->disks_of_other_sets_after(last, identity);
    if (older.empty()) return;
    std::string names;
    for (int disk : older)
        names += (names.empty() ? "'" : ", '") + disks_->path_of(disk) + "'";
    console_.say("Disk images beyond disk " + std::to_string(last) +
                 " hold an older set and were left as they were: " + names + ".");
}

// A write the host refused (a full file system under the images) fails every disk alike: the
// run says so once, with the host's reason, and stops.
void BackupRun::stop_if_host_refused() {
    const auto reason = disks_->host_failure();
    if (!reason) return;
    console_.complain("cannot write " + disks_->describe(disk_in_drive_) + ": " + *reason);
    throw Cancelled();
}

void BackupRun::end_volume() {
    const int16_t result = KT_BVOLEND();
    if (result != 0) {
        stop_if_host_refused();
        console_.complain(disks_->describe(disk_in_drive_) + ": " + engine_error_text());
        rewrite_volume();
        return;
    }
    volume_open_ = false;
    volumes_.push_back({KTVOLNUM(), static_cast<uint32_t>(KTVOLBYTES())});
    if (auto failure = disks_->eject()) {
        console_.complain(*failure);
        throw Cancelled();
    }
}

void BackupRun::change_volume() {
    end_volume();
    if (volume_open_) return; // the volume was written again and is open
    begin_volume(KTWANTVOLN());
}

// A volume that failed half-way is written again on another disk from the state saved
// when it began; the run goes back to where it stood then.
void BackupRun::rewrite_volume() {
    if (KT_BRESTST() != 0) {
        console_.complain(engine_error_text());
        throw Cancelled();
    }
    disks_->eject();
    const int disk = KTWANTVOLN();
    // Without a person to change disks, a disk that keeps failing ends the run instead of
    // being written again forever.
    if (++rewrites_[disk] > MaxRewritesOfOneDisk && !console_.interactive()) {
        console_.complain("disk " + std::to_string(disk) + " failed " +
                          std::to_string(MaxRewritesOfOneDisk) + " times; giving up");
        throw Cancelled();
    }
    if (!disks_->uses_device()) {
        if (auto failure = disks_->set_aside(disk_in_drive_)) {
            console_.complain(*failure);
            throw Cancelled();
        }
        console_.say("The failed disk was kept as '" + disks_->path_of(disk_in_drive_) +
                     ".bad'; writing disk " + std::to_string(disk) + " again on a new image.");
    }
    position_ = volume_start_.position;
    saved_ = volume_start_.saved;
    saved_bytes_ = volume_start_.saved_bytes;
    failed_.resize(volume_start_.failed);
    changed_.resize(volume_start_.changed);
    // A log already being stored must stay as the engine read it; otherwise its lines of the
    // files about to be saved again go.
    if (!volume_start_.log_finished) {
        truncate_log(volume_start_.log_bytes);
        log_finished_ = false;
    }
    volumes_.erase(std::remove_if(volumes_.begin(), volumes_.end(),
                                  [disk](const VolumeEntry& v) { return v.number >= disk; }),
                   volumes_.end());
    volume_open_ = false;
    begin_volume(disk);
}

// Handles a failed stream call. True: the file is abandoned and the run goes on with the
// next one; false: the step is to be tried again (after a volume was rewritten).
bool BackupRun::handle_file_error(const std::string& name, Step step) {
    const KtError error = kt_LastError();
    const std::string host = host_of(position_.file);
    switch (error) {
    case KtError::FileNotFound:
    case KtError::AccessDenied:
    case KtError::DosFile:
    case KtError::CompressionTrial: {
        // The host refused the file: said as the walk says it of any entry it cannot read,
        // with nothing to ask, as answering cannot make the file readable.
        if (const int refused = host_refusal(error); refused != 0) {
            call_step(name, step, false, KtModeAbandon);
            const std::string why = cannot_be_read(refused);
            console_.complain(host + ": " + why);
            failed_.push_back({name, why});
            return true;
        }
        const FileStage stage = error == KtError::AccessDenied || step == Step::Begin
                                    ? FileStage::Opening
                                    : FileStage::Reading;
        console_.complain((error == KtError::CompressionTrial
                               ? host + ": " + texts::CompressionMemory
                               : file_error_line(host, stage)) +
                          " " + engine_error_text());
        // Nobody to ask: the file is skipped, and the message above already said why.
        if (console_.interactive() &&
            console_.ask(texts::SkipFilePrompt, Answer::Yes) == Answer::No)
            throw Cancelled();
        call_step(name, step, false, KtModeAbandon);
        failed_.push_back(
            {name, texts::engine_error(KTERROR(), static_cast<uint16_t>(KTDOSERROR()))});
        return true;
    }
    case KtError::DiskBios:
    case KtError::NotReady:
    case KtError::DiskWrite:
    case KtError::WriteProtected:
        stop_if_host_refused();
        console_.complain_about(
            disks_->describe(disk_in_drive_),
            {std::string(error == KtError::NotReady ? texts::DriveNotReady : texts::BadSector) +
             " " + engine_error_text()});
        rewrite_volume();
        return false;
    default:
        console_.complain(host + ": " + engine_error_text());
        throw Cancelled();
    }
}

// Runs the calls of one file from the current step on. False when the run went back to an
// earlier position (a volume was rewritten) and must continue from there.
bool BackupRun::run_file_steps(size_t index, const std::string& name, bool is_log) {
    for (;;) {
        stop_if_cancel_requested();
        const int16_t result = call_step(name, position_.step, is_log, KtModeNormal);
        switch (result) {
        case KtTrackWritten:
        case KtTrackFormatted:
            report_progress(result);
            continue;
        case KtVolumeFull: {
            const Position before = position_;
            change_volume();
            if (position_.file != before.file || position_.step != before.step) return false;
            continue;
        }
        case KtFirstCallDone:
            continue;
        case KtStepDone:
            if (position_.step == Step::Begin) {
                position_.step = Step::Data;
                continue;
            }
            if (position_.step == Step::Data) continue;
            // The trailer is in the stream: the file is saved.
            if (!is_log) {
                SavedFile f;
                f.name = name;
                f.size = static_cast<uint32_t>(KTFILESIZE());
                const uint8_t* dta = KT_FILEDTA();
                f.attributes = dta[kt_dta::Attributes];
                f.dos_time =
                    static_cast<uint16_t>(dta[kt_dta::Time] | (dta[kt_dta::Time + 1] << 8));
                f.dos_date =
                    static_cast<uint16_t>(dta[kt_dta::Date] | (dta[kt_dta::Date + 1] << 8));
                f.method = KTCMPTYPE();
                // The file's data alone: its record and trailer are not the file's bytes.
                const uint32_t overhead =
                    static_cast<uint32_t>(record::FixedBytes + name.size() + 1 + TrailerBytes);
                const auto written = static_cast<uint32_t>(KTFILEWRIT());
                f.stream_bytes = written > overhead ? written - overhead : 0;
                append_log(log_file_line(f));
                log_body_bytes_ = log_.size();
                ++saved_;
                saved_bytes_ += f.size;
                // A file that shrank while it was read is in the set only as far as it was read;
                // one that grew, only as long as it was when it was opened.
                // One written to in place meanwhile may hold old and new parts.
                const auto read = static_cast<uint32_t>(KTFILEREAD());
                if (read != f.size || dos::last_read_changed()) {
                    const std::string why =
                        "changed while it was read: " +
                        (read < f.size ? std::to_string(read) + " of " + std::to_string(f.size) +
                                             " bytes saved"
                         : read > f.size
                             ? "it grew; its first " + std::to_string(f.size) + " bytes saved"
                             : "written to meanwhile; what was saved may mix old "
                               "and new parts");
                    console_.complain(host_of(index) + ": " + why);
                    changed_.push_back({name, why});
                }
            }
            position_ = {index + 1, Step::Begin};
            return true;
        case KtDataComplete:
            position_.step = Step::End;
            continue;
        case KtFailed: {
            const Position before = position_;
            if (handle_file_error(name, position_.step)) {
                position_ = {index + 1, Step::Begin};
                return true;
            }
            if (position_.file != before.file || position_.step != before.step) return false;
            continue;
        }
        default:
            console_.complain("unexpected engine result " + std::to_string(result));
            throw Cancelled();
        }
    }
}

const Candidate* BackupRun::file_at(size_t index) {
    while (!walk_ended_ && index >= first_kept_ + files_.size()) {
        auto next = walk_->next();
        take_walk_problems();
        if (next)
            files_.push_back(std::move(*next));
        else
            walk_ended_ = true;
    }
    if (index < first_kept_ || index >= first_kept_ + files_.size()) return nullptr;
    return &files_[index - first_kept_];
}

void BackupRun::forget_files_before(size_t index) {
    while (first_kept_ < index && !files_.empty()) {
        files_.pop_front();
        ++first_kept_;
    }
}

void BackupRun::take_walk_problems() {
    for (auto& entry : walk_->take_unsaved()) {
        console_.complain(entry.host_path + ": " + entry.reason);
        unsaved_.push_back(std::move(entry));
    }
}

// Said once, in the log and at the end, rather than for each such file.
std::vector<std::string> BackupRun::dates_notes() const {
    std::vector<std::string> notes;
    const auto note = [&](size_t files, const char* when, const char* stored) {
        if (files == 0) return;
        notes.push_back(counted(files, "file") + " last written " + when + " " +
                        (files == 1 ? "is" : "are") + " stored with the date " + stored + ".");
    };
    note(walk_->dated_before_dos(), "before 1980", "1980-01-01");
    note(walk_->dated_after_dos(), "after 2107", "2107-12-31 23:59:58");
    return notes;
}

void BackupRun::check_log(bool written) {
    if (written) return;
    const int error = errno; // the stream's failed call set it
    console_.complain("cannot write the log file '" + log_.path() + "'" +
                      (error != 0 ? std::string(": ") + std::strerror(error) : ""));
    throw Cancelled();
}

void BackupRun::open_log(const std::string& path) {
    check_log(log_.create(path));
    append_log(log_header(KTVERSION(), std::string(KTVOLLABEL()).substr(0, 8), created_));
    log_body_bytes_ = log_.size();
}

void BackupRun::truncate_log(long bytes) {
    check_log(log_.truncate(bytes));
    log_body_bytes_ = bytes;
}

// Closes the log with its volumes and the files not saved, ready to be stored.
void BackupRun::finish_log_file() {
    truncate_log(log_body_bytes_);
    std::vector<VolumeEntry> volumes = volumes_;
    volumes.push_back({KTVOLNUM(), static_cast<uint32_t>(KTVOLBYTES())});
    std::vector<FailedFile> failed = failed_;
    for (const auto& entry : unsaved_)
        failed.push_back({entry.host_path, entry.reason});
    for (const std::string& note : dates_notes())
        append_log("C " + note + "\r\n");
    for (const auto& file : changed_)
        append_log("C " + file.name + ": " + file.reason + "\r\n");
    append_log(log_trailer(volumes, failed, saved_));
    check_log(log_.flush());
    // The log's date is the run's clock, as every other stamp the set takes from the machine,
    // not the file system's.
    log_.stamp(std::time(nullptr));
    log_finished_ = true;
}

// Clears the archive bit of every file the log says was saved whole; a file whose bit stays set (a
// read-only file system, an immutable file) is named with the host's reason: the next
// incremental backup saves it again. How many were named.
size_t BackupRun::reset_archive_bits() {
    // A file saved only in part keeps its bit: the next incremental backup saves it whole.
    std::set<std::string> in_part;
    for (const auto& file : changed_)
        in_part.insert(file.name);
    size_t not_reset = 0;
    log_.rewind();
    SavedNames names(log_);
    for (std::string name; names.next(name);) {
        if (in_part.count(name) != 0) continue;
        KT_RESETAR(name.c_str());
        const int host_error = dos::last_host_error();
        if (const dos::Result now = dos::get_attributes(name.c_str());
            now.ok() && (now.value & dos::attr::Archive) == 0)
            continue;
        // Saved whole as it was read, and edited since: that edit is for the next backup.
        if (dos::changed_since_read(name.c_str())) {
            console_.complain(host_path_of_dos(name) +
                              ": changed after it was saved; it keeps its archive bit, so that "
                              "the next --incremental backup saves it");
            continue;
        }
        ++not_reset;
        console_.complain(host_path_of_dos(name) + ": its archive bit cannot be cleared: " +
                          std::strerror(host_error != 0 ? host_error : EPERM));
    }
    return not_reset;
}

// False when the volume is to be written again: the run goes back to where it began.
bool BackupRun::flush() {
    for (;;) {
        stop_if_cancel_requested();
        const int16_t result = KT_BFLUSH();
        if (result == KtStepDone) return true;
        if (result == KtTrackWritten || result == KtTrackFormatted) {
            report_progress(result);
            continue;
        }
        if (result == KtVolumeFull) {
            change_volume();
            continue;
        }
        stop_if_host_refused();
        console_.complain(disks_->describe(disk_in_drive_) + ": " + engine_error_text());
        const KtError error = kt_LastError();
        if (error == KtError::DiskBios || error == KtError::NotReady ||
            error == KtError::DiskWrite) {
            rewrite_volume();
            return false;
        }
        throw Cancelled();
    }
}

ExitStatus BackupRun::run() {
    // A file size limit is then a write the host refused, named as a full folder is.
    std::signal(SIGXFSZ, SIG_IGN);
    try {
        if (!configure()) return setup_failure_;
    } catch (const Cancelled&) {
        console_.say(texts::BackupCancelled);
        return ExitStatus::Cancelled;
    }
    {
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
        created_ = text;
    }
    const std::string label = std::string(KTVOLLABEL()).substr(0, 8);
    // The log is written in the run's private folder: two runs begun in the same two seconds
    // have the same set identity, and so the same log name.
    const std::string log_path =
        (fs::path(session_.private_folder()) / (label + KtLogExtension)).string();

    Selection selection;
    // The options' defaults are the engine's own, the DOS dates' range: not bounds a user set.
    const BackupOptions defaults;
    if (options_.begin_date != defaults.begin_date) selection.begin_date = options_.begin_date;
    if (options_.end_date != defaults.end_date) selection.end_date = options_.end_date;
    selection.incremental = options_.incremental;
    selection.include_empty = !options_.no_empty;
    selection.follow_links = options_.follow_links;
    selection.choice = FileChoice({}, options_.excluded, PatternRules::Globs);
    std::vector<std::string> excluded = own_image_paths(*disks_);
    if (!options_.log_path.empty()) {
        if (auto refused = log_copy_refusal(options_.log_path, excluded)) {
            console_.complain(*refused);
            return ExitStatus::Usage;
        }
    }
    // Nothing named can be reached (a path mistyped): no disk is written, so that a set there is
    // not replaced by an empty one.
    std::vector<std::string> unreachable;
    for (const std::string& path : options_.paths) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0)
            unreachable.push_back(path + ": cannot be read: " + std::strerror(errno));
    }
    if (unreachable.size() == options_.paths.size()) {
        for (const std::string& reason : unreachable)
            console_.complain(reason);
        console_.complain("nothing to save; no disk was written");
        return ExitStatus::SomeFailed;
    }
    own_images_ = excluded;
    // The run's scratch folder, under a --temp-dir in a folder saved, is no file of the user's.
    excluded.push_back(session_.private_folder());
    excluded.push_back(log_path);
    walk_.emplace(options_.paths, selection, excluded);
    open_log(log_path);

    try {
        if (progress_.shows_totals()) count_totals(selection, excluded);
    } catch (const Cancelled&) {
        console_.say(texts::BackupCancelled);
        log_.remove();
        return ExitStatus::Cancelled;
    }

    // A run whose walk selects no file (an incremental with nothing changed, every file left
    // out) writes no disk either: an empty set would replace the one the disks hold.
    if (file_at(0) == nullptr) {
        console_.say("nothing to save; no disk was written");
        log_.remove();
        return unsaved_.empty() ? ExitStatus::Done : ExitStatus::SomeFailed;
    }

    try {
        begin_volume(1);
        for (;;) {
            stop_if_cancel_requested();
            // Files, then the log file, then the flush; a rewritten volume moves the
            // position back and the loop picks up from there.
            if (const Candidate* f = file_at(position_.file)) {
                const std::string name = f->dos_name; // a volume begin may forget *f
                if (position_.step == Step::Begin) progress_.file("Saving " + f->host_path);
                run_file_steps(position_.file, name, false);
                continue;
            }
            if (position_.file == first_kept_ + files_.size()) {
                if (position_.step == Step::Begin && !log_finished_) finish_log_file();
                run_file_steps(position_.file, dos_path_of(log_.path()), true);
                continue;
            }
            if (!flush()) continue;
            end_volume();
            if (volume_open_) continue;
            break;
        }
    } catch (const Cancelled&) {
        // The disk being written is closed as it stands: its index and FAT then describe the
        // data that reached it, and it reads as a disk whose set goes on on a missing disk.
        if (volume_open_) {
            const std::string image = disks_->describe(disk_in_drive_);
            // A close that failed wrote neither the disk's index nor its FAT, so nothing reads
            // it as a disk: an image whose folder filled up is cut where the host stopped.
            if (KT_BVOLEND() != 0)
                console_.complain(image + " could not be written whole (" +
                                  disks_->host_failure().value_or(engine_error_text()) +
                                  "); it is not a readable disk");
            else
                console_.complain(image + " is incomplete: disk " + std::to_string(disk_in_drive_) +
                                  " of the set ends where the backup stopped");
        }
        console_.say(texts::BackupCancelled);
        disks_->eject();
        log_.remove();
        return ExitStatus::Cancelled;
    }
    // The disks were forced to the host's disk behind the run: each must be there before the
    // set counts as written.
    if (const auto unsynced = media::settle_image_syncs(); !unsynced.empty()) {
        for (const std::string& failure : unsynced)
            console_.complain(failure);
        console_.say(texts::BackupCancelled);
        log_.remove();
        return ExitStatus::Cancelled;
    }
    progress_.finish(saved_, saved_bytes_);
    console_.end_progress();
    size_t archive_not_reset = 0;
    if (options_.reset_archive) {
        if (!progress_.quiet()) console_.say(texts::ResettingArchive);
        archive_not_reset = reset_archive_bits();
    }
    log_.flush();
    bool log_copy_failed = false;
    if (!options_.log_path.empty()) {
        std::error_code ec;
        if (auto refused = log_copy_refusal(options_.log_path, own_images_)) {
            console_.complain(*refused);
            log_copy_failed = true;
        } else if (fs::copy_file(log_.path(), options_.log_path,
                                 fs::copy_options::overwrite_existing, ec);
                   ec) {
            console_.complain("cannot copy the log to '" + options_.log_path +
                              "': " + ec.message());
            log_copy_failed = true;
        }
    }
    log_.remove();
    const size_t not_saved = failed_.size() + unsaved_.size();
    const bool all_whole = not_saved == 0 && changed_.empty();
    console_.say(all_whole ? texts::BackupComplete : texts::BackupIncomplete);
    console_.say(
        counted(saved_, "file") + " saved on " + counted(volumes_.size(), "disk") +
        (changed_.empty() ? "" : ", " + std::to_string(changed_.size()) + " of them in part") +
        (not_saved == 0 ? "." : ", " + std::to_string(not_saved) + " not saved."));
    for (const std::string& note : dates_notes())
        console_.say(note);
    if (const auto& empty = walk_->empty_folders(); !empty.empty()) {
        console_.say(counted(empty.size(), "empty folder") +
                     ", which a set cannot hold, not saved:");
        for (const auto& folder : empty)
            console_.say("  " + folder);
    }
    // As a set cannot hold itself, this is no file not saved.
    if (const auto& own = walk_->own_files_left_out(); !own.empty()) {
        console_.say("Left out, since they are this set's own files:");
        for (const auto& image : own)
            console_.say("  " + image);
    }
    name_older_sets(label);
    const ExitStatus status = all_whole && !log_copy_failed && archive_not_reset == 0
                                  ? ExitStatus::Done
                                  : ExitStatus::SomeFailed;
    if (!options_.verify_set) return status;
    KT_DEINIT();
    console_.say("Reading the set back to check it.");
    return std::max(status, verify_set(options_, drive_, type_));
}

} // namespace

ExitStatus run_backup(const BackupOptions& options) {
    // Each full disk is forced to the host's disk while the next one is written.
    media::sync_images_behind(true);
    // Another backup meeting these images must stop before it writes over them.
    media::lock_images_opened(true);
    BackupRun run(options);
    return run.run();
}

} // namespace frontend
