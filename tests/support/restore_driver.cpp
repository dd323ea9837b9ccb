/*
 * Replays a scenario's disks into the emulated drive and gathers what happened into a
 * RestoreOutcome. run_restore builds a Run, whose go prepares the engine and starts the inherited
 * walk; the walk calls back into the overrides here for the next disk, a target path, a finished
 * file or a decision after a failure. Those overrides fill outcome_, which take hands over at the
 * end. If the walk did not deliver the log, go searches for it from the last disk backwards.
 */
#include "tests/support/restore_driver.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "engine/core/kt_api.h"
#include "platform/machine.h"
#include "tests/support/restore_walk.h"

namespace qvtest {
namespace {

// Guards against an engine that never finishes: no real set comes near this.
constexpr long MaxCalls = 5'000'000;

std::string dos_path_of(const std::filesystem::path& host) {
    std::string dos = "C:";
    for (char c : std::filesystem::absolute(host).lexically_normal().string())
        dos += c == '/' ? '\\' : c;
    return dos;
}

class Run : public RestoreWalk {
  public:
    explicit Run(const RestoreScenario& scenario) : scenario_(scenario) {}
    // Moves the outcome out, so the Run is spent afterwards; the && qualifier makes callers say so
    // with std::move.
    RestoreOutcome take() && { return std::move(outcome_); }

    void go() {
        KT_DEINIT();
        KTSETDISKT(scenario_.drive, static_cast<int16_t>(scenario_.disk_type));
        if (KT_INIT(scenario_.drive) != 0)
            return stop("KT_INIT failed with error " + std::to_string(KTERROR()));
        walk();
        // The walk's own result is not used. A used-up call budget gives -1, while lost disks show
        // in skipped_volumes and notes.
        if (stopped()) return stop("no end");
        // When the walk lost the end of the set, the log is still found from the last disk.
        if (!outcome_.log_found) find_log(disk_count());
    }

  private:
    bool insert(uint16_t volume) override {
        // Volumes count from 1 and the vector from 0, so volume 1 is disks[0]. The walk checks the
        // number against 1 and disk_count before it calls insert.
        media::Medium* disk = scenario_.disks[volume - 1u];
        if (disk == nullptr) return false;
        auto copy = copy_of_medium(*disk, scenario_.disk_type);
        // The wrapper takes ownership of the copy, and what it returns goes into the drive in its
        // place.
        if (scenario_.wrap) copy = scenario_.wrap(volume, std::move(copy));
        pc::current().insert(scenario_.drive, std::move(copy));
        return true;
    }
    uint16_t disk_count() const override { return static_cast<uint16_t>(scenario_.disks.size()); }
    bool skips_missing_disks() const override { return true; }
    std::string target_of(const std::string& stored_name) override {
        // The qualified name is needed: inside the class, this member hides the free function of
        // the same name.
        return dos_path_of(qvtest::target_of(scenario_.target_root, stored_name));
    }
    void volume_skipped(uint16_t volume) override { outcome_.skipped_volumes.push_back(volume); }
    void note(const std::string& text) override { outcome_.notes.push_back(text); }

    // A damaged record has been passed over; one that cannot be read cannot be passed over on
    // its volume, so the run goes on with the next disk.
    AfterRecordError after_record_error() override {
        const std::string volume = "volume " + std::to_string(KTVOLNUM());
        // The engine's last error decides between the two cases: NotBackupDisk reads on from the
        // same disk, anything else gives the disk up.
        if (kt_LastError() == KtError::NotBackupDisk) {
            note(volume + ": a damaged record was passed over");
            return AfterRecordError::ReadOn;
        }
        note(volume + ": a record cannot be read, error " + std::to_string(KTERROR()) + "/" +
             std::to_string(KTDOSERROR()));
        return AfterRecordError::SkipDisk;
    }

    bool count_call() override {
        // Calls 1 to 5,000,000 pass. Call 5,000,001 reports the test failure; later ones are
        // refused silently, since the walk may ask again while it unwinds.
        if (++calls_ <= MaxCalls) return true;
        if (calls_ == MaxCalls + 1)
            ADD_FAILURE() << "the restore did not finish after " << MaxCalls << " calls";
        return false;
    }

    void file_done(const WalkedFile& walked) override {
        RestoredFile file;
        file.stored_name = walked.stored_name;
        file.target = qvtest::target_of(scenario_.target_root, file.stored_name);
        file.volume = walked.volume;
        if (!walked.ok()) {
            file.fate = RestoreFate::Failed;
            file.error = walked.error;
            file.dos_error = walked.dos_error;
        } else if (KTFILEWRIT() != KTFILESIZE()) {
            // All steps succeeded here, so error stays 0 and size_differs is what tells this
            // failure from the others.
            file.fate = RestoreFate::Failed;
            file.size_differs = true;
        }
        outcome_.files.push_back(file);
    }

    void log_found() override {
        const std::filesystem::path path = scenario_.target_root / "restored-set.log";
        // Calling restore_current directly bypasses file_done, which keeps the log out of
        // outcome_.files. On failure log_found stays false, so go still tries find_log.
        if (!restore_current(dos_path_of(path)).ok()) return;
        std::ifstream in(path, std::ios::binary);
        outcome_.log_text.assign(std::istreambuf_iterator<char>(in), {});
        outcome_.log_found = true;
        // The error_code overload does not throw, so a log file that cannot be removed does not
        // end the run.
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }

    // The notes gathered so far are appended to the reason, so one string explains the failure in
    // a test message.
    void stop(const std::string& why) {
        outcome_.result = -1;
        outcome_.stopped_because = why;
        for (const auto& note : outcome_.notes)
            outcome_.stopped_because += "; " + note;
        pc::current().eject(scenario_.drive);
    }

    // Held by reference: the scenario must outlive the Run, as it does within run_restore.
    const RestoreScenario& scenario_;
    RestoreOutcome outcome_;
    long calls_ = 0;
};

} // namespace

// Gives the first match or null. The pointer leads into files, so it is valid only while this
// outcome lives and the vector is unchanged.
const RestoredFile* RestoreOutcome::find(const std::string& stored_name) const {
    for (const auto& f : files)
        if (f.stored_name == stored_name) return &f;
    return nullptr;
}

RestoreOutcome run_restore(const RestoreScenario& scenario) {
    Run run(scenario);
    run.go();
    return std::move(run).take();
}

std::unique_ptr<media::Medium> copy_of_medium(media::Medium& medium, media::DiskType type) {
    auto copy = media::make_memory_medium(type, media::Formatting::Formatted, 0);
    const media::Geometry geometry = medium.geometry();
    std::vector<uint8_t> sector(media::SectorBytes);
    for (uint16_t cylinder = 0; cylinder < geometry.cylinders; ++cylinder)
        for (uint8_t head = 0; head < geometry.heads; ++head)
            for (uint8_t s = 1; s <= geometry.sectors; ++s) {
                const auto c = static_cast<uint8_t>(cylinder);
                // Reading one sector at a time limits the loss from a bad sector to that sector.
                // Sector numbers start at 1, cylinders and heads at 0.
                if (medium.read(c, head, s, 1, sector.data()).ok())
                    copy->write(c, head, s, 1, sector.data());
            }
    return copy;
}

std::filesystem::path target_of(const std::filesystem::path& root, const std::string& stored_name) {
    std::string name = stored_name;
    if (name.size() >= 2 && name[1] == ':') name = name.substr(2);
    std::filesystem::path path = root;
    std::string part;
    // The added backslash makes the last part end like the others, so no separate step is needed
    // after the loop.
    for (char c : name + '\\') {
        if (c != '\\' && c != '/') {
            part += c;
            continue;
        }
        // Dropping empty, "." and ".." parts keeps the result below root: C:\..\a\\b gives
        // root/a/b.
        if (!part.empty() && part != "." && part != "..") path /= part;
        part.clear();
    }
    return path;
}

} // namespace qvtest
