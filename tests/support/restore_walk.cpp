/*
 * Steps the engine through a backup set and asks the subclass about disks, targets and failures.
 * walk opens a disk through open_from, then reads records in a loop: a file's record goes to
 * restore_current and file_done, and the end of a disk or an unusable one leads back to open_from.
 * A file whose data run on changes disks inside restore_current, by change_to_wanted. An open
 * volume is closed with KT_RVOLEND before the walk moves to another, and stopped_ is set when
 * count_call refuses to go on.
 */
#include "tests/support/restore_walk.h"

#include "engine/core/kt_api.h"

namespace qvtest {
namespace {

// A set has at most this many disks: three digits of the label number them.
constexpr uint16_t MostVolumes = 999;

// Keeps the first failure's codes. It is called before the abandoning call, so that they belong to
// the step that failed.
void note_failure(WalkedFile& file) {
    if (file.error != 0) return;
    file.error = KTERROR();
    file.dos_error = KTDOSERROR();
}

} // namespace

// A step that was not reached keeps its initial 0 and so fails this test.
bool WalkedFile::ok() const {
    return begin == KtStepDone && read == KtDataComplete && end == KtStepDone;
}

int16_t RestoreWalk::first_mode() const {
    return KtWantedVolume;
}

// Tries volumes upwards from the given one. If disk 2 of 4 is missing and skipping is on,
// open_from(2) reports volume 2 as skipped and opens 3; with skipping off, last equals volume and
// there is one attempt. False means that no disk could be opened.
bool RestoreWalk::open_from(uint16_t volume, int16_t mode) {
    const uint16_t last = skips_missing_disks() ? MostVolumes : volume;
    for (; volume <= last && volume <= disk_count(); ++volume) {
        if (volume >= 1 && insert(volume)) {
            // After a skip the engine may still want an earlier volume, so the wanted number is
            // moved on to this one before KT_RVOLBEG.
            KT_SETWANT(static_cast<int16_t>(volume));
            if (KT_RVOLBEG(mode) == 0) {
                volume_opened(volume);
                return true;
            }
            note("volume " + std::to_string(volume) + " refused, error " +
                 std::to_string(KTERROR()));
        }
        volume_skipped(volume);
    }
    return false;
}

// On false the old volume is already closed, so the current file cannot be read further.
bool RestoreWalk::change_to_wanted() {
    KT_RVOLEND();
    const auto wanted = static_cast<uint16_t>(KTWANTVOLN());
    if (wanted < 1 || wanted > disk_count() || !insert(wanted)) return false;
    return KT_RVOLBEG(KtWantedVolume) == 0;
}

WalkedFile RestoreWalk::restore_current(const std::string& target) {
    WalkedFile file;
    file.stored_name = KTFILENAME();
    // Taken before the data are read, because a file that spans disks moves the engine on to a
    // later volume.
    file.volume = static_cast<uint16_t>(KTVOLNUM());
    file.method = KTCMPTYPE();
    do {
        file.begin = KT_RFILEBE(target.c_str(), KtModeNormal);
    } while (file.begin == KtFirstCallDone && count_call());
    if (file.begin != KtStepDone) {
        note_failure(file);
        KT_RFILEBE(target.c_str(), KtModeAbandon);
        return file;
    }
    while (true) {
        if (!count_call()) {
            // The caller still passes this file to file_done, where ok() is false because read did
            // not reach KtDataComplete.
            stopped_ = true;
            return file;
        }
        file.read = KT_RFILERE(KtModeNormal);
        if (file.read == KtChunkWritten) continue;
        if (file.read == KtNextVolume) {
            if (change_to_wanted()) continue;
            // The rest of the file's data is on a disk that is not there.
            file.lost_volume = static_cast<uint16_t>(KTWANTVOLN());
        }
        break;
    }
    if (file.read != KtDataComplete) {
        note_failure(file);
        KT_RFILERE(KtModeAbandon);
        return file;
    }
    file.end = KT_RFILEEN(KtModeNormal);
    if (file.end != KtStepDone) note_failure(file);
    return file;
}

int16_t RestoreWalk::walk(uint16_t first) {
    stopped_ = false;
    if (!open_from(first, first_mode())) return KtFailed;
    while (count_call()) {
        const int16_t result = KT_RREADHE(KtModeNormal);
        if (result == KtStepDone) {
            const WalkedFile file = restore_current(target_of(KTFILENAME()));
            file_done(file);
            if (stopped_) return KtFailed;
            // If the data run on to volume 3 and it cannot be opened, the file counts as failed, 3
            // is reported as skipped and the walk resumes at 4.
            if (file.lost_volume != 0 && skips_missing_disks()) {
                volume_skipped(file.lost_volume);
                if (!open_from(static_cast<uint16_t>(file.lost_volume + 1), KtWantedVolume))
                    return KtFailed;
            }
            continue;
        }
        if (result == KtNextVolume) {
            KT_RVOLEND();
            if (!open_from(static_cast<uint16_t>(KTWANTVOLN()), KtWantedVolume)) return KtFailed;
            continue;
        }
        if (result != KtFailed) {
            // log_found must run before KT_RVOLEND, since a driver may restore the log's data from
            // the volume that is still open.
            if (result == KtEndOfSet && KT_ISLOGFI()) log_found();
            KT_RVOLEND();
            return result;
        }
        switch (after_record_error()) {
        case AfterRecordError::ReadOn:
            continue;
        case AfterRecordError::SkipDisk: {
            // A record that cannot be read cannot be passed over on its volume.
            const auto here = static_cast<uint16_t>(KTVOLNUM());
            KT_RREADHE(KtModeAbandon);
            KT_RVOLEND();
            volume_skipped(here);
            if (!open_from(static_cast<uint16_t>(here + 1), KtWantedVolume)) return KtFailed;
            continue;
        }
        case AfterRecordError::Stop:
            KT_RVOLEND();
            return KtFailed;
        }
    }
    // The loop condition alone leads here, so count_call has refused; the other exits return from
    // inside the loop.
    stopped_ = true;
    return KtFailed;
}

// KtNextVolume from KT_RLOGHEA sends the search one disk down, for example from 3 to 2. A missing
// or refused disk ends it, even where walk would skip.
bool RestoreWalk::find_log(uint16_t last) {
    for (uint16_t volume = last; volume >= 1; --volume) {
        if (volume > disk_count() || !insert(volume)) return false;
        KT_SETWANT(static_cast<int16_t>(volume));
        if (KT_RVOLBEG(first_mode()) != 0) return false;
        const int16_t result = KT_RLOGHEA(KtModeNormal);
        if (result == KtStepDone) {
            if (KT_ISLOGFI()) log_found();
            KT_RVOLEND();
            return true;
        }
        KT_RVOLEND();
        if (result != KtNextVolume) return false;
    }
    return false;
}

} // namespace qvtest
