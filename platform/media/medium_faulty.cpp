/*
 * Sits in front of another medium, answers chosen requests with planned errors and passes the rest
 * through. A request meets admit first, which counts it, runs the removal countdowns, then applies
 * the one-shot failure and the whole-track faults. Single-sector faults wait until that sector is
 * read or written.
 */
#include "platform/media/medium_faulty.h"

namespace media {

using bios::Status;

// inner must not be null. The base is built before inner is moved from; the body has to use
// inner_, as inner is empty by then.
FaultyMedium::FaultyMedium(std::unique_ptr<Medium> inner)
    : Medium(inner->geometry()), inner_(std::move(inner)) {
    set_protection(inner_->protection());
}

void FaultyMedium::fail_request(uint32_t nth, Status status) {
    // Kept as an absolute count: with 7 requests seen, nth 2 plans number 9. Zero cancels the
    // plan.
    fail_at_request_ = nth == 0 ? 0 : requests_seen_ + nth;
    planned_status_ = status;
}

void FaultyMedium::fail_track(uint8_t cylinder, uint8_t head, Status status) {
    faults_.push_back({cylinder, head, 0, status});
}

void FaultyMedium::fail_sector(uint8_t cylinder, uint8_t head, uint8_t sector, Status status) {
    // Sector 0 would be stored as a whole-track fault, which admit applies.
    faults_.push_back({cylinder, head, sector, status});
}

void FaultyMedium::remove_after_requests(uint32_t count) {
    requests_left_ = count;
    // A stored 0 means no removal is planned, so a count of 0 has to act at once.
    if (count == 0) remove_now();
}

void FaultyMedium::remove_after_writes(uint32_t count) {
    writes_left_ = count;
    if (count == 0) remove_now();
}

void FaultyMedium::remove_now() {
    removed_ = true;
    requests_left_ = writes_left_ = 0;
}

void FaultyMedium::put_back() {
    // Putting back a disk that was never out raises no change.
    if (removed_) change_raised_ = true;
    removed_ = false;
}

void FaultyMedium::raise_change() {
    change_raised_ = true;
}

void FaultyMedium::clear_faults() {
    // A removed disk stays out and a raised change stays raised.
    faults_.clear();
    fail_at_request_ = 0;
    requests_left_ = writes_left_ = 0;
}

std::string FaultyMedium::describe() const {
    return inner_->describe();
}

bool FaultyMedium::take_change() {
    // A drive with no disk in it answers 80h before anything else; the change shows later.
    if (removed_) return false;
    // Asked before the two are combined, so that a change raised here and one from the inner
    // medium are reported once, together.
    const bool inner_changed = inner_->take_change();
    const bool changed = change_raised_ || inner_changed;
    change_raised_ = false;
    return changed;
}

Outcome FaultyMedium::flush() {
    return inner_->flush();
}

Status FaultyMedium::admit(RequestKind kind, uint8_t cylinder, uint8_t head) {
    if (removed_) return Status::NotReady;
    // Requests refused for a missing disk are not counted. After remove_after_requests(2), the
    // second request sets removed_ but still goes on below; the third gets NotReady.
    ++requests_seen_;
    // A removal counts the requests that still reach the disk; the one after the last is lost.
    if (requests_left_ > 0 && --requests_left_ == 0) removed_ = true;
    const bool writes = kind == RequestKind::Write || kind == RequestKind::Format;
    if (writes && writes_left_ > 0 && --writes_left_ == 0) removed_ = true;
    if (fail_at_request_ != 0 && requests_seen_ == fail_at_request_) {
        fail_at_request_ = 0;
        return planned_status_;
    }
    for (const SectorFault& fault : faults_)
        if (fault.sector == 0 && fault.cylinder == cylinder && fault.head == head)
            return fault.status;
    // Comes last, so a planned failure never reaches the inner medium. DriveMedium, for one, notes
    // here whether the reads that follow are a verify.
    return inner_->admit(kind, cylinder, head);
}

Status FaultyMedium::sector_fault(uint8_t cylinder, uint8_t head, uint8_t sector) const {
    // The first matching entry wins when a sector is listed twice.
    for (const SectorFault& fault : faults_)
        if (fault.sector == sector && fault.cylinder == cylinder && fault.head == head)
            return fault.status;
    return Status::Ok;
}

Status FaultyMedium::read_sector(uint8_t cylinder, uint8_t head, uint8_t sector, uint8_t* data) {
    if (const Status fault = sector_fault(cylinder, head, sector); fault != Status::Ok)
        return fault;
    return inner_->read_sector(cylinder, head, sector, data);
}

Status FaultyMedium::write_sector(uint8_t cylinder, uint8_t head, uint8_t sector,
                                  const uint8_t* data) {
    if (const Status fault = sector_fault(cylinder, head, sector); fault != Status::Ok)
        return fault;
    // The inner medium's own write protection still holds: a protected image stays unwritten.
    if (inner_->protection() == Protection::WriteProtected) return Status::WriteProtected;
    return inner_->write_sector(cylinder, head, sector, data);
}

Status FaultyMedium::format_track(uint8_t cylinder, uint8_t head, std::span<const SectorId> ids,
                                  uint8_t fill, uint8_t gap) {
    // Single-sector faults are not consulted, so a format passes over them and they still stand
    // afterwards.
    if (inner_->protection() == Protection::WriteProtected) return Status::WriteProtected;
    return inner_->format_track(cylinder, head, ids, fill, gap);
}

Status FaultyMedium::commit() {
    // An inner medium may hold written sectors until this call, as DriveMedium does, so its write
    // errors can first show here.
    return inner_->commit();
}

} // namespace media
