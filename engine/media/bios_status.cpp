// Every caller's reading of a BIOS disk status, side by side so that they can be compared.
#include "engine/media/bios_status.h"

namespace {

// Stateless mappings from a status byte to one caller's decision, so the same byte can mean
// different things: 80h is "not ready" to most of them but a system area error at volume begin.
constexpr uint8_t Ok = static_cast<uint8_t>(bios::Status::Ok);
constexpr uint8_t AddressMarkNotFound = static_cast<uint8_t>(bios::Status::AddressMarkNotFound);
constexpr uint8_t WriteProtected = static_cast<uint8_t>(bios::Status::WriteProtected);
constexpr uint8_t SectorNotFound = static_cast<uint8_t>(bios::Status::SectorNotFound);
constexpr uint8_t DiskChanged = static_cast<uint8_t>(bios::Status::DiskChanged);
constexpr uint8_t NotReady = static_cast<uint8_t>(bios::Status::NotReady);

} // namespace

// Statuses without a case of their own, write-protected and disk changed among them, end as
// BadTrack and not as a reason to format.
TrackOutcome kt_TrackOutcome(uint8_t status) {
    switch (status) {
    case Ok:
        return TrackOutcome::Written;
    case AddressMarkNotFound:
    case SectorNotFound:
        return TrackOutcome::NotFormatted;
    case NotReady:
        return TrackOutcome::NotReady;
    default:
        return TrackOutcome::BadTrack;
    }
}

// Has no success case: status 0 would come out as DiskBios, so ask only after a failed call.
KtError kt_FormatError(uint8_t status) {
    return status == NotReady ? KtError::NotReady : KtError::DiskBios;
}

NewTrackOutcome kt_NewTrackOutcome(uint8_t status) {
    return status == NotReady ? NewTrackOutcome::NotReady : NewTrackOutcome::BadSector;
}

KtError kt_VolumeBeginError(uint8_t status) {
    return status == WriteProtected ? KtError::WriteProtected : KtError::SystemArea;
}

// A sector that was read (status 0) and one that was unreadable both give TakeAndFormat.
NewDiskRead kt_NewDiskReadOutcome(uint8_t status) {
    return status == NotReady ? NewDiskRead::NotReady : NewDiskRead::TakeAndFormat;
}

KtError kt_VolumeReadError(uint8_t status) {
    switch (status) {
    case NotReady:
        return KtError::NotReady;
    case AddressMarkNotFound:
    case SectorNotFound:
        return KtError::WrongMediaType;
    default:
        return KtError::DiskBios;
    }
}

DiskPresence kt_InsertPollPresence(uint8_t status) {
    return status == NotReady ? DiskPresence::Absent : DiskPresence::Present;
}

// Disk changed counts as gone here but as present in kt_InsertPollPresence, so status 06h ends
// either wait.
DiskPresence kt_RemovePollPresence(uint8_t status) {
    return status == NotReady || status == DiskChanged ? DiskPresence::Absent
                                                       : DiskPresence::Present;
}
