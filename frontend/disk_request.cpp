#include "frontend/disk_request.h"

#include "engine/core/kt_api.h"
#include "frontend/texts.h"

namespace frontend {
namespace {

// Results of the engine's disk waits.
constexpr int16_t StillWaiting = 1, DiskEventSeen = 2;
constexpr int16_t EndWait = -1;

// Watches the drive through the engine's waits, within the change time-out: first for the disk
// in it to leave (a drive found empty has none to leave), then for one to come in.
class DiskChange {
public:
    // True once the change is complete or the time-out passed.
    bool over() {
        const int16_t seconds = KTGETCHGTI();
        const int16_t result = removed_ ? KT_INSERTW(seconds, 0) : KT_REMOVEW(seconds, 0);
        if (result == StillWaiting) return false;
        if (result != DiskEventSeen) {
            timed_out_ = true;
            return true;
        }
        if (removed_) return true;
        removed_ = true;
        return false;
    }
    bool timed_out() const { return timed_out_; }

private:
    bool removed_ = false;
    bool timed_out_ = false;
};

}  // namespace

bool request_disk(Console& console, DiskSet& disks, int disk, char letter, WantedDisk wanted) {
    const std::string prompt = wanted == WantedDisk::Last ? texts::insert_last_disk(letter)
                               : disks.uses_device()     ? texts::insert_disk(disk, letter)
                                                         : texts::insert_disk(disk, letter, disks.path_of(disk));
    // The drive is watched through a disk taken in it now; one that cannot be opened is
    // waited for by a key alone.
    if (!disks.uses_device() || !console.interactive() || disks.insert(disk, Creation::MustExist))
        return console.wait_for_key(prompt);
    DiskChange change;
    bool given = console.wait_for_key(prompt, [&] { return change.over(); });
    KT_INSERTW(0, EndWait);
    if (given && change.timed_out()) {
        console.say(texts::TimedOut);
        given = console.wait_for_key(prompt);
    }
    disks.eject();
    return given;
}

}  // namespace frontend
