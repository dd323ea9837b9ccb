#include "tests/support/restore_driver.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "engine/core/kt_api.h"
#include "platform/machine.h"

namespace qvtest {
namespace {

constexpr int16_t StepDone = 2;
constexpr int16_t EndOfSet = 3;
constexpr int16_t FirstCallDone = 4;
constexpr int16_t DataComplete = 5;
constexpr int16_t NextVolume = 6;
constexpr int16_t ChunkWritten = 7;
constexpr int16_t Abandon = -1;
constexpr int16_t Normal = 0;
constexpr uint16_t MostVolumes = 999;
constexpr int16_t ErrNotBackupRecord = 308;

// Guards against an engine that never finishes: no real set comes near this.
constexpr long MaxCalls = 5'000'000;

std::string dos_path_of(const std::filesystem::path& host) {
    std::string dos = "C:";
    for (char c : std::filesystem::absolute(host).lexically_normal().string()) dos += c == '/' ? '\\' : c;
    return dos;
}

class Run {
  public:
    explicit Run(const RestoreScenario& scenario) : scenario_(scenario) {}
    RestoreOutcome take() && { return std::move(outcome_); }

    void go() {
        KT_DEINIT();
        KTSETDISKT(scenario_.drive, static_cast<int16_t>(scenario_.disk_type));
        if (KT_INIT(scenario_.drive) != 0) return stop("KT_INIT failed with error " + std::to_string(KTERROR()));
        walk();
        // When the walk lost the end of the set, the log is still found from the last disk.
        if (outcome_.result == 0 && !outcome_.log_found) recover_log();
    }

  private:
    void walk() {
        if (!open_volume(1)) return;
        while (true) {
            if (!count_call()) return;
            const int16_t result = KT_RREADHE(Normal);
            if (result == StepDone) {
                if (!restore_file()) return;
                continue;
            }
            if (result == EndOfSet) {
                if (KT_ISLOGFI()) restore_log();
                KT_RVOLEND();
                return;
            }
            if (result == NextVolume) {
                KT_RVOLEND();
                if (!open_volume(static_cast<uint16_t>(KTWANTVOLN()))) return;
                continue;
            }
            // A damaged record (error 308) has been passed over; one that cannot be read cannot
            // be passed over on its volume, so the run goes on with the next disk.
            if (KTERROR() == ErrNotBackupRecord) {
                outcome_.notes.push_back("volume " + std::to_string(KTVOLNUM()) + ": a damaged record was passed over");
                continue;
            }
            const auto here = static_cast<uint16_t>(KTVOLNUM());
            outcome_.notes.push_back("volume " + std::to_string(here) + ": a record cannot be read, error " +
                                     std::to_string(KTERROR()) + "/" + std::to_string(KTDOSERROR()));
            KT_RREADHE(Abandon);
            KT_RVOLEND();
            outcome_.skipped_volumes.push_back(here);
            if (!open_volume(static_cast<uint16_t>(here + 1))) return;
        }
    }

    // KT_RLOGHEA from the last disk backwards to the last volume that holds a record.
    void recover_log() {
        for (auto volume = static_cast<uint16_t>(scenario_.disks.size()); volume >= 1; --volume) {
            media::Medium* disk = scenario_.disks[volume - 1u];
            if (disk == nullptr) return;
            insert(volume, *disk);
            KT_SETWANT(static_cast<int16_t>(volume));
            if (KT_RVOLBEG(Normal) != 0) return;
            const int16_t result = KT_RLOGHEA(Normal);
            if (result == StepDone) {
                if (KT_ISLOGFI()) restore_log();
                KT_RVOLEND();
                return;
            }
            KT_RVOLEND();
            if (result != NextVolume) return;
        }
    }

    void insert(uint16_t volume, media::Medium& disk) {
        auto copy = copy_of_medium(disk, scenario_.disk_type);
        if (scenario_.wrap) copy = scenario_.wrap(volume, std::move(copy));
        pc::current().insert(scenario_.drive, std::move(copy));
    }
    bool count_call() {
        if (++calls_ <= MaxCalls) return true;
        ADD_FAILURE() << "the restore did not finish after " << MaxCalls << " calls";
        stop("no end");
        return false;
    }

    void stop(const std::string& why) {
        outcome_.result = -1;
        outcome_.stopped_because = why;
        for (const auto& note : outcome_.notes) outcome_.stopped_because += "; " + note;
        pc::current().eject(scenario_.drive);
    }

    // Puts the disk of `volume` in and opens it; disks that are missing or refused are skipped.
    // False when no disk is left.
    bool open_volume(uint16_t volume) {
        for (; volume <= scenario_.disks.size() && volume <= MostVolumes; ++volume) {
            media::Medium* disk = scenario_.disks[volume - 1u];
            if (disk != nullptr) {
                insert(volume, *disk);
                KT_SETWANT(static_cast<int16_t>(volume));
                if (KT_RVOLBEG(Normal) == 0) return true;
                outcome_.notes.push_back("volume " + std::to_string(volume) + " refused, error " +
                                         std::to_string(KTERROR()));
            }
            outcome_.skipped_volumes.push_back(volume);
        }
        // Past the last disk: the walk ends here.
        pc::current().eject(scenario_.drive);
        return false;
    }

    void fail(RestoredFile& file) {
        file.fate = RestoreFate::Failed;
        file.error = KTERROR();
        file.dos_error = KTDOSERROR();
    }

    // One file from its record on; false when the run cannot go on.
    bool restore_file() {
        RestoredFile file;
        file.stored_name = KTFILENAME();
        file.target = target_of(scenario_.target_root, file.stored_name);
        file.volume = static_cast<uint16_t>(KTVOLNUM());
        const std::string target = dos_path_of(file.target);
        while (true) {
            const int16_t begun = KT_RFILEBE(target.c_str(), Normal);
            if (begun == FirstCallDone) continue;
            if (begun != StepDone) {
                fail(file);
                KT_RFILEBE(target.c_str(), Abandon);
                outcome_.files.push_back(file);
                return true;
            }
            break;
        }
        while (true) {
            if (!count_call()) return false;
            const int16_t result = KT_RFILERE(Normal);
            if (result == ChunkWritten) continue;
            if (result == DataComplete) break;
            if (result == NextVolume) {
                KT_RVOLEND();
                const auto wanted = static_cast<uint16_t>(KTWANTVOLN());
                media::Medium* disk = wanted <= scenario_.disks.size() ? scenario_.disks[wanted - 1u] : nullptr;
                if (disk != nullptr) {
                    insert(wanted, *disk);
                    if (KT_RVOLBEG(Normal) == 0) continue;
                }
                // The rest of the file's data is on a disk that is not there.
                outcome_.skipped_volumes.push_back(wanted);
                fail(file);
                KT_RFILERE(Abandon);
                outcome_.files.push_back(file);
                return open_volume(static_cast<uint16_t>(wanted + 1));
            }
            fail(file);
            KT_RFILERE(Abandon);
            outcome_.files.push_back(file);
            return true;
        }
        if (KT_RFILEEN(Normal) != StepDone) {
            fail(file);
        } else if (KTFILEWRIT() != KTFILESIZE()) {
            file.fate = RestoreFate::Failed;
            file.size_differs = true;
        }
        outcome_.files.push_back(file);
        return true;
    }

    void restore_log() {
        const std::filesystem::path path = scenario_.target_root / "restored-set.log";
        const std::string target = dos_path_of(path);
        while (KT_RFILEBE(target.c_str(), Normal) == FirstCallDone) {}
        while (true) {
            if (!count_call()) return;
            const int16_t result = KT_RFILERE(Normal);
            if (result == ChunkWritten) continue;
            if (result == NextVolume) {
                KT_RVOLEND();
                const auto wanted = static_cast<uint16_t>(KTWANTVOLN());
                media::Medium* disk = wanted <= scenario_.disks.size() ? scenario_.disks[wanted - 1u] : nullptr;
                if (disk != nullptr) {
                    insert(wanted, *disk);
                    if (KT_RVOLBEG(Normal) == 0) continue;
                }
            }
            if (result != DataComplete) {
                KT_RFILERE(Abandon);
                return;
            }
            break;
        }
        if (KT_RFILEEN(Normal) != StepDone) return;
        std::ifstream in(path, std::ios::binary);
        outcome_.log_text.assign(std::istreambuf_iterator<char>(in), {});
        outcome_.log_found = true;
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }

    const RestoreScenario& scenario_;
    RestoreOutcome outcome_;
    long calls_ = 0;
};

}  // namespace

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
                if (medium.read(c, head, s, 1, sector.data()).ok()) copy->write(c, head, s, 1, sector.data());
            }
    return copy;
}

std::filesystem::path target_of(const std::filesystem::path& root, const std::string& stored_name) {
    std::string name = stored_name;
    if (name.size() >= 2 && name[1] == ':') name = name.substr(2);
    std::filesystem::path path = root;
    std::string part;
    for (char c : name + '\\') {
        if (c != '\\' && c != '/') {
            part += c;
            continue;
        }
        if (!part.empty() && part != "." && part != "..") path /= part;
        part.clear();
    }
    return path;
}

}  // namespace qvtest
