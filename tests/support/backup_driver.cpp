/*
 * Walks a backup through the engine as a small state machine: position_ names the file and phase
 * whose call comes next, step() issues that call, and advance() moves the position on when its
 * result allows. Results that end a volume or report a failure branch off into change_volume() and
 * recover(), which swap disks or consult the scenario's policy. Leaving position_ alone means the
 * same call is issued again; putting it back to volume_start_ replays a whole volume. Failures,
 * skipped files and ejected disks gather in one outcome that run_backup() moves out at the end.
 */
#include "tests/support/backup_driver.h"

#include <gtest/gtest.h>

#include <utility>

#include "engine/backup/backup_stream.h"
#include "engine/core/kt_api.h"
#include "platform/machine.h"

namespace qvtest {
namespace {

// Guards against an engine that never finishes: no real set comes near these.
constexpr long MaxCalls = 20'000'000;
// Compared with the count of failures in a row: the policy is asked about failures 1 to 100, and
// failure 101 ends the run.
constexpr int MaxAttempts = 100;

// FileOpen and FileRecord both issue KT_BFILEBE; they are separate phases because a different
// result completes each of them.
enum class Phase : uint8_t { FileOpen, FileRecord, FileData, FileEnd, Flush, Finished };

// In the Flush phase, file equals the number of source files, so it is no longer a valid index.
struct Position {
    size_t file = 0;
    Phase phase = Phase::Flush;
};

class Run {
  public:
    explicit Run(const BackupScenario& scenario) : scenario_(scenario) {}

    // Callable on an rvalue only, since it empties the Run. The outcome owns its disks through
    // unique_ptr and so can be moved but not copied.
    BackupOutcome take() && { return std::move(outcome_); }

    // The outer loop is there for a rewrite at the volume's end: position_ then lies back at the
    // volume's start and the calls from there must be issued again before the volume can be
    // closed.
    void go() {
        KTSETDISKT(scenario_.drive, static_cast<int16_t>(scenario_.disk_type));
        // No disk is in the drive yet, so this path sets the result itself instead of going
        // through stop(), which also ejects.
        if (KT_INIT(scenario_.drive) != 0) {
            record_failure(BackupCall::Init);
            outcome_.result = -1;
            return;
        }
        // Must be set before begin_volume(), which saves position_ as the point a rewrite returns
        // to.
        position_ = first_position(0);
        insert_next_disk();
        if (!begin_volume()) return stop();

        // Declared outside the loop so that rewritten volumes count against the same limit; a
        // policy that keeps asking for rewrites cannot run forever.
        long calls = 0;
        while (true) {
            while (position_.phase != Phase::Finished) {
                if (++calls > MaxCalls) {
                    ADD_FAILURE() << "the backup did not finish after " << MaxCalls << " calls";
                    return stop();
                }
                if (!step()) return stop();
            }
            switch (end_volume()) {
            case VolumeEnd::Closed:
                take_disk_out(DiskOutcome::Closed);
                return;
            case VolumeEnd::Rewritten:
                continue;
            case VolumeEnd::Failed:
                return stop();
            }
        }
    }

  private:
    enum class VolumeEnd : uint8_t { Closed, Rewritten, Failed };

    // One call of the calling order and what its result asks for; false ends the run.
    bool step() {
        const BackupCall call = call_of(position_.phase);
        const int16_t result = issue(position_);
        if (scenario_.after_call) scenario_.after_call(call, result);
        // The call has more to do: position_ stays, so the next step issues the same call again.
        if (result == KtTrackWritten || result == KtTrackFormatted) {
            attempt_ = 0;
            return true;
        }
        // position_ is not advanced here. If the volume fills during KT_BFILEBA, the next step
        // issues KT_BFILEBA again on the new disk, unless closing the old volume led to a rewrite,
        // which moves the position back.
        if (result == KtVolumeFull) {
            attempt_ = 0;
            return change_volume();
        }
        if (result == KtFailed) return recover(call);
        attempt_ = 0;
        return advance(result);
    }

    // Valid only in the file phases; during the flush the index is one past the last file.
    const SourceFile& file() const { return scenario_.files[position_.file]; }
    bool is_log() const { return file().role == FileRole::Log; }

    // With two files, index 1 opens the second and index 2 gives the flush. An empty file list
    // goes straight to the flush.
    Position first_position(size_t file) const {
        if (file < scenario_.files.size()) return {file, Phase::FileOpen};
        return {file, Phase::Flush};
    }

    static BackupCall call_of(Phase phase) {
        switch (phase) {
        case Phase::FileOpen:
        case Phase::FileRecord:
            return BackupCall::FileBegin;
        case Phase::FileData:
            return BackupCall::FileData;
        case Phase::FileEnd:
            return BackupCall::FileEnd;
        case Phase::Flush:
        case Phase::Finished:
            break;
        }
        return BackupCall::Flush;
    }

    int16_t issue(const Position& at) {
        switch (at.phase) {
        case Phase::FileOpen:
        case Phase::FileRecord:
            return KT_BFILEBE(file().dos_path.c_str(), KtModeNormal, is_log());
        case Phase::FileData:
            return KT_BFILEBA(KtModeNormal);
        case Phase::FileEnd:
            return KT_BFILEEN(KtModeNormal);
        case Phase::Flush:
            return KT_BFLUSH();
        case Phase::Finished:
            break;
        }
        return KtFailed;
    }

    // Accepts just the results that complete or continue the current phase. Track, volume-full and
    // failure results were handled in step(), so whatever falls through to the bottom breaks the
    // calling order and fails the test.
    bool advance(int16_t result) {
        switch (position_.phase) {
        case Phase::FileOpen:
            if (result == KtFirstCallDone) {
                position_.phase = Phase::FileRecord;
                return true;
            }
            break;
        case Phase::FileRecord:
            if (result == KtStepDone) {
                position_.phase = Phase::FileData;
                return true;
            }
            break;
        case Phase::FileData:
            // One portion is done and more data follows, so the phase stays; only KtDataComplete
            // leads on to KT_BFILEEN.
            if (result == KtStepDone) return true;
            if (result == KtDataComplete) {
                position_.phase = Phase::FileEnd;
                return true;
            }
            break;
        case Phase::FileEnd:
            if (result == KtStepDone) {
                position_ = first_position(position_.file + 1);
                return true;
            }
            break;
        case Phase::Flush:
            if (result == KtStepDone) {
                position_.phase = Phase::Finished;
                return true;
            }
            break;
        case Phase::Finished:
            break;
        }
        ADD_FAILURE() << "unexpected result " << result << " in phase "
                      << static_cast<int>(position_.phase) << " of file " << position_.file;
        outcome_.result = -1;
        return false;
    }

    // Raises attempt_ as it records, so the first failure after a reset is stored as attempt 1.
    void record_failure(BackupCall call) {
        outcome_.failures.push_back({call, position_.file, static_cast<uint16_t>(KTVOLNUM()),
                                     KTERROR(), KTDOSERROR(), ++attempt_});
    }

    // Records first, because the policy is handed the entry just added. Without a policy a failure
    // stops the run.
    Recovery ask(BackupCall call) {
        record_failure(call);
        if (attempt_ > MaxAttempts) {
            ADD_FAILURE() << "call " << static_cast<int>(call) << " kept failing";
            return Recovery::Stop;
        }
        if (!scenario_.on_failure) return Recovery::Stop;
        return scenario_.on_failure(outcome_.failures.back());
    }

    // True lets the run go on from wherever position_ now points; for Retry that is the failed
    // call itself. NewDisk and Overwrite have a meaning only at a volume's beginning, so here they
    // end the run.
    bool recover(BackupCall call) {
        switch (ask(call)) {
        case Recovery::Retry:
            return true;
        case Recovery::SkipFile:
            return skip_file();
        case Recovery::RewriteVolume:
            return rewrite_volume();
        case Recovery::Stop:
        case Recovery::NewDisk:
        case Recovery::Overwrite:
            break;
        }
        return false;
    }

    // The abandon mode goes to the callable of the phase that failed, since that is the one the
    // engine is in the middle of. During the flush there is no file to give up, so the run stops.
    bool skip_file() {
        switch (position_.phase) {
        case Phase::FileOpen:
        case Phase::FileRecord:
            KT_BFILEBE(file().dos_path.c_str(), KtModeAbandon, is_log());
            break;
        case Phase::FileData:
            KT_BFILEBA(KtModeAbandon);
            break;
        case Phase::FileEnd:
            KT_BFILEEN(KtModeAbandon);
            break;
        case Phase::Flush:
        case Phase::Finished:
            return false;
        }
        attempt_ = 0;
        // Noted before position_ moves on to the next file.
        outcome_.skipped_files.push_back(position_.file);
        position_ = first_position(position_.file + 1);
        return true;
    }

    // The volume in the drive cannot be completed: put the engine back where it began and write
    // the volume again from there on the next disk.
    bool rewrite_volume() {
        // If the snapshot cannot be restored, the disk stays in the drive and stop() takes it out.
        if (KT_BRESTST() != 0) {
            record_failure(BackupCall::RestoreSnapshot);
            return false;
        }
        attempt_ = 0;
        take_disk_out(DiskOutcome::Abandoned);
        // Must match the engine's restored state: files and phases already passed on the abandoned
        // disk are issued again.
        position_ = volume_start_;
        insert_next_disk();
        return begin_volume();
    }

    bool begin_volume() {
        // Local to this volume: after an Overwrite the checks are skipped here, but the next
        // volume starts with them again.
        int16_t skip = KtCheckDisk;
        while (true) {
            if (KT_BVOLBEG(skip) == 0) {
                if (scenario_.after_call) scenario_.after_call(BackupCall::VolumeBegin, 0);
                attempt_ = 0;
                // Saved only once the volume has begun, and before any file call writes to it.
                volume_start_ = position_;
                return true;
            }
            if (scenario_.after_call) scenario_.after_call(BackupCall::VolumeBegin, KtFailed);
            switch (ask(BackupCall::VolumeBegin)) {
            case Recovery::Retry:
                break;
            // position_ has not moved since this volume was asked for, so both answers need just
            // another disk. attempt_ is not reset, so refused disks add up towards MaxAttempts.
            case Recovery::NewDisk:
            case Recovery::RewriteVolume:
                take_disk_out(DiskOutcome::Abandoned);
                insert_next_disk();
                break;
            case Recovery::Overwrite:
                skip = KtSkipChecks;
                break;
            case Recovery::Stop:
            case Recovery::SkipFile:
                return false;
            }
        }
    }

    // Closed leaves the finished disk in the drive for the caller to take out. Rewritten means the
    // disk was already swapped and a new volume begun.
    VolumeEnd end_volume() {
        while (true) {
            const int16_t result = KT_BVOLEND();
            if (scenario_.after_call) scenario_.after_call(BackupCall::VolumeEnd, result);
            if (result == 0) {
                attempt_ = 0;
                return VolumeEnd::Closed;
            }
            switch (ask(BackupCall::VolumeEnd)) {
            case Recovery::Retry:
                break;
            case Recovery::RewriteVolume:
                return rewrite_volume() ? VolumeEnd::Rewritten : VolumeEnd::Failed;
            case Recovery::Stop:
            case Recovery::SkipFile:
            case Recovery::NewDisk:
            case Recovery::Overwrite:
                return VolumeEnd::Failed;
            }
        }
    }

    bool change_volume() {
        switch (end_volume()) {
        case VolumeEnd::Closed:
            break;
        case VolumeEnd::Rewritten:
            // A fresh volume is already open in the drive; swapping once more would throw it out.
            return true;
        case VolumeEnd::Failed:
            return false;
        }
        take_disk_out(DiskOutcome::Closed);
        insert_next_disk();
        return begin_volume();
    }

    // ordinal_ rises for each disk offered, abandoned ones included, so it can run ahead of the
    // volume numbers.
    void insert_next_disk() {
        const auto wanted = static_cast<uint16_t>(KTWANTVOLN());
        std::unique_ptr<media::Medium> disk;
        if (scenario_.next_disk)
            disk = scenario_.next_disk(ordinal_, wanted);
        else
            disk = media::make_memory_medium(scenario_.disk_type, media::Formatting::Blank);
        ++ordinal_;
        const std::string failure = pc::current().insert(scenario_.drive, std::move(disk));
        if (!failure.empty()) ADD_FAILURE() << "taking out the previous disk: " << failure;
    }

    void take_disk_out(DiskOutcome outcome) {
        auto ejected = pc::current().eject(scenario_.drive);
        if (!ejected.ok()) ADD_FAILURE() << "taking out the disk: " << ejected.failure;
        // An empty drive adds no entry to the outcome.
        if (!ejected.medium) return;
        outcome_.disks.push_back(
            {std::move(ejected.medium), static_cast<uint16_t>(KTVOLNUM()), outcome});
    }

    void stop() {
        outcome_.result = -1;
        take_disk_out(DiskOutcome::Abandoned);
    }

    const BackupScenario& scenario_;
    BackupOutcome outcome_;
    Position position_;
    Position volume_start_;
    size_t ordinal_ = 0;
    // Failures since the last success, file skip or rewrite.
    int attempt_ = 0;
};

} // namespace

// The pointers stay owned by this outcome and must not be used after it is gone.
std::vector<media::Medium*> BackupOutcome::closed_disks() const {
    std::vector<media::Medium*> closed;
    for (const auto& disk : disks)
        if (disk.outcome == DiskOutcome::Closed) closed.push_back(disk.medium.get());
    return closed;
}

BackupOutcome run_backup(const BackupScenario& scenario) {
    Run run(scenario);
    run.go();
    return std::move(run).take();
}

// Sectors are laid out by cylinder, then head, then sector number from 1. With 2 heads and 9
// sectors, cylinder 1 head 0 sector 1 lies 18 sectors in.
std::vector<uint8_t> medium_bytes(media::Medium& medium) {
    const media::Geometry geometry = medium.geometry();
    std::vector<uint8_t> bytes(geometry.total_bytes(), 0);
    size_t offset = 0;
    for (uint16_t cylinder = 0; cylinder < geometry.cylinders; ++cylinder) {
        for (uint8_t head = 0; head < geometry.heads; ++head) {
            for (uint8_t sector = 1; sector <= geometry.sectors; ++sector) {
                medium.read(static_cast<uint8_t>(cylinder), head, sector, 1, bytes.data() + offset);
                offset += media::SectorBytes;
            }
        }
    }
    return bytes;
}

} // namespace qvtest
