/*
 * Steps the engine's record reader through the index of the volume open in the engine, and builds
 * from several such readings a map from stored name to the disks where it begins. The constructor
 * does all the disk work, opening and closing one volume at a time; afterwards take() uses up the
 * queues from the front and the name search only looks. The results are plain copies, so they
 * outlive the volume they came from.
 */
#include "frontend/volume_index.h"

#include "engine/core/kt_api.h"
#include "engine/layout/set_format.h"
#include "platform/bytes.h"

namespace frontend {

namespace {

constexpr size_t IdentityLength = set_label::IdentityDigits;
constexpr int MostDisks = set_label::LastVolume;
// More records than an index can hold: an index that keeps answering is given up.
constexpr int MostRecordsPerVolume = voldir::MostEntries;

} // namespace

std::vector<IndexedRecord> read_volume_index() {
    std::vector<IndexedRecord> records;
    for (int entry = 0; entry < MostRecordsPerVolume; ++entry) {
        const int16_t result = KT_RREADHE(KtModeNormal);
        if (result == KtStepDone || result == KtEndOfSet) {
            const uint8_t* dta = KT_FILEDTA();
            records.push_back({KTFILENAME(), KTFILESIZE(), KTCMPTYPE(), KT_ISLOGFI(),
                               load_le16(dta + kt_dta::Date), load_le16(dta + kt_dta::Time)});
            if (result == KtEndOfSet) break;
            continue;
        }
        // A record passed over still uses up one turn of the loop, so a run of damaged records
        // also ends at the bound.
        if (result == KtFailed && kt_LastError() == KtError::NotBackupDisk) continue;
        break;
    }
    // Reached from every way out of the loop, after the end of the set as well as after a failure.
    KT_RREADHE(KtModeAbandon);
    return records;
}

BeginningDisks::BeginningDisks(DiskSet& disks) {
    // Copied before KT_RVOLEND, while the volume that the label belongs to is still open.
    const std::string identity = std::string(KTVOLLABEL()).substr(0, IdentityLength);
    KT_RVOLEND();
    if (disks.uses_device()) {
        if (KT_RVOLBEG(KtAnyVolume) == 0) read_open_volume();
        KT_RVOLEND();
        return;
    }
    const int last = disks.last_disk().value_or(0);
    // Ascending disk numbers put the entries of a repeated name into its queue in stream order,
    // which take() relies on.
    for (int disk = 1; disk <= last && disk <= MostDisks; ++disk) {
        const auto label = disks.set_label_of(disk);
        if (!label || label->substr(0, IdentityLength) != identity) continue;
        // A result that tests true is a failed insert; the disk is left out and the search goes
        // on.
        if (disks.insert(disk, Creation::MustExist)) continue;
        KT_SETWANT(static_cast<int16_t>(disk));
        if (KT_RVOLBEG(KtWantedVolume) == 0) read_open_volume();
        KT_RVOLEND();
    }
    disks.eject();
}

void BeginningDisks::read_open_volume() {
    const int disk = KTVOLNUM();
    for (const auto& record : read_volume_index())
        if (!record.is_log) disks_[record.name].push_back({disk, record});
}

std::optional<BeginningDisks::Beginning> BeginningDisks::take(const std::string& name) {
    const auto found = disks_.find(name);
    // A queue that has been used up stays in the map, so finding the name is not enough.
    if (found == disks_.end() || found->second.empty()) return std::nullopt;
    Beginning first = std::move(found->second.front());
    found->second.pop_front();
    return first;
}

bool BeginningDisks::holds_name_beginning(const std::string& start) const {
    // The keys are sorted, so if any name starts with `start`, the first key not less than it
    // does.
    const auto next = disks_.lower_bound(start);
    return next != disks_.end() && next->first.compare(0, start.size(), start) == 0;
}

} // namespace frontend
