// INT 13h for the two floppy drives of the current machine. Like a PC BIOS it takes the
// geometry of every transfer and format from the Disk Base Table that the INT 1Eh vector
// points at when the request is made, and refuses a buffer that would make the DMA controller
// wrap inside its 64 KiB page.
#include "platform/bios/bios_disk.h"

#include <array>
#include <vector>

#include "platform/bytes.h"
#include "platform/machine.h"
#include "platform/media/medium.h"
#include "platform/memory_host_impl.h"

namespace bios {
namespace {

// Offsets in the Disk Base Table.
constexpr size_t DbtSectorSizeCode = 3;
constexpr size_t DbtSectorsPerTrack = 4;
constexpr size_t DbtFormatGap = 7;
constexpr size_t DbtFillByte = 8;

constexpr uint8_t SectorMask = 0x3F;       // CL bits 0-5: sector
constexpr uint8_t CylinderHighMask = 0xC0; // CL bits 6-7: cylinder bits 8-9
// Moves CL bits 6-7 to bits 8-9: 0xC0 << 2 is 0x300.
constexpr unsigned CylinderHighShift = 2;
constexpr uint8_t FirstHardDisk = 0x80;
constexpr uint32_t DmaPageBytes = 0x10000;
constexpr size_t AddressFieldBytes = 4;

// The table bytes used here, copied afresh for each transfer or format, so a program that changes
// the table or its vector affects the next request.
struct DiskBaseTable {
    uint8_t sector_size_code, sectors_per_track, format_gap, fill;
};

DiskBaseTable current_table(pc::Machine& machine) {
    // Works as a mask only while the memory size is a power of two; it wraps a table address
    // beyond the end back into memory.
    constexpr uint32_t AddressMask = pc::RealModeMemoryBytes - 1;
    const uint8_t* vector = &machine.memory[uint32_t{lowmem::DiskBaseTableVector} * 4];
    // A vector holds the offset in its low word and the segment in its high word.
    const FarPtr table{load_le16(vector + 2), load_le16(vector)};
    const auto at = [&](size_t offset) {
        return machine.memory[(table.linear() + offset) & AddressMask];
    };
    return {at(DbtSectorSizeCode), at(DbtSectorsPerTrack), at(DbtFormatGap), at(DbtFillByte)};
}

// Both fields are counts, not highest numbers; zeros stand for no drive.
struct DriveGeometry {
    uint16_t cylinders;
    uint8_t sectors;
};

// What AH=08h reports for a drive of each type: the largest disk it takes.
DriveGeometry drive_geometry(pc::DriveType type) {
    switch (type) {
    case pc::DriveType::Kb360:
        return {40, 9};
    case pc::DriveType::Mb12:
        return {80, 15};
    case pc::DriveType::Kb720:
        return {80, 9};
    case pc::DriveType::Mb144:
        return {80, 18};
    case pc::DriveType::Mb288:
        return {80, 36};
    case pc::DriveType::None:
        break;
    }
    return {0, 0};
}

// The DMA controller counts within a 64 KiB page; a transfer that would cross one fails.
bool crosses_dma_page(pc::Machine& machine, const uint8_t* buffer, size_t bytes) {
    const uint32_t physical = machine.memory_host().physical_address(buffer);
    if (physical == 0) return false; // not a block of the memory host: no address to judge
    // Ending exactly on the boundary is allowed: 512 bytes at 0x1FE00 give 0xFE00 + 0x200 =
    // 0x10000 and pass, while one byte higher fails.
    return (physical % DmaPageBytes) + bytes > DmaPageBytes;
}

// Carries out one request: the inputs are copied at construction, run() picks the service, and the
// status goes to the log, the drive bay and the registers. An object serves a single call, since
// the copies are never refreshed.
class Request13 {
  public:
    Request13(pc::Machine& machine, Registers& regs) : machine_(machine), regs_(regs) {}

    void run() {
        const Service service = static_cast<Service>(regs_.ah);
        Status status = Status::Ok;
        switch (service) {
        case Service::Reset:
            status = reset();
            break;
        case Service::Read:
        case Service::Write:
        case Service::Verify:
            status = transfer(service);
            break;
        case Service::Format:
            status = format();
            break;
        case Service::GetParameters:
            status = parameters();
            break;
        default:
            status = Status::BadCommand;
            break;
        }
        if (machine_.request_logging == pc::Machine::RequestLogging::On)
            machine_.bios_log.push_back({service, request_drive_, request_cylinder_, request_head_,
                                         request_sector_, request_count_, status});
        // A drive number without a bay has nowhere to keep its status; the caller still gets it in
        // AH.
        if (request_drive_ < pc::FloppyBays) machine_.bays[request_drive_].last_status = status;
        regs_.ah = static_cast<uint8_t>(status);
        regs_.carry = status != Status::Ok;
    }

  private:
    // Looks only at the drive number and leaves a pending disk change for the next request that
    // reaches the disk.
    Status reset() {
        if (request_drive_ >= FirstHardDisk) return Status::BadCommand;
        return Status::Ok;
    }

    // Checks common to every request that reaches the disk; the medium when it may go on.
    media::Medium* ready_medium(Status& status) {
        if (request_drive_ >= pc::FloppyBays) {
            status = Status::BadCommand;
            return nullptr;
        }
        pc::DriveBay& bay = machine_.bays[request_drive_];
        if (bay.type == pc::DriveType::None || !bay.medium) {
            status = Status::NotReady;
            return nullptr;
        }
        // Taken before the test below, not inside it: behind the || it would be skipped while
        // change_pending is set, and the same change would be reported a second time.
        const bool medium_changed = bay.medium->take_change();
        if (bay.change_pending || medium_changed) {
            // The change is reported once, so repeating the request goes through unless another
            // change has happened.
            bay.change_pending = false;
            status = Status::DiskChanged;
            return nullptr;
        }
        return bay.medium.get();
    }

    Status transfer(Service service) {
        // Every early refusal below thus reports no sectors done; the count asked for is kept in
        // request_count_.
        regs_.al = 0;
        Status status = Status::Ok;
        media::Medium* medium = ready_medium(status);
        if (!medium) return status;
        const DiskBaseTable table = current_table(machine_);
        const uint8_t sector = static_cast<uint8_t>(request_sector_ & SectorMask);
        const uint16_t cylinder = full_cylinder();
        if (request_count_ == 0) return Status::BadCommand;
        // Verify moves no data, so it needs neither a buffer nor the DMA check.
        if (service != Service::Verify && !regs_.es_bx) return Status::BadCommand;
        if (service != Service::Verify &&
            crosses_dma_page(machine_, regs_.es_bx, size_t{request_count_} * media::SectorBytes))
            return Status::DmaBoundary;
        // The medium takes an 8-bit cylinder, so a higher one is refused here, before the cast
        // below could cut it down to a wrong track.
        if (table.sector_size_code != media::SectorSizeCode512 || sector == 0 ||
            sector > table.sectors_per_track || cylinder > 0xFF)
            return Status::SectorNotFound;
        // The controller stops at the table's last sector of the track.
        const unsigned last = unsigned{sector} + request_count_ - 1;
        // With 9 sectors per track, a request for 4 from sector 8 has its last at 11: sectors 8
        // and 9 are transferred, AL becomes 2 and the status is SectorNotFound.
        const bool past_end = last > table.sectors_per_track;
        const uint8_t count =
            static_cast<uint8_t>(past_end ? table.sectors_per_track - sector + 1 : request_count_);
        media::Transfer done;
        const uint8_t cylinder8 = static_cast<uint8_t>(cylinder);
        switch (service) {
        case Service::Read:
            done = medium->read(cylinder8, request_head_, sector, count, regs_.es_bx);
            break;
        case Service::Write:
            done = medium->write(cylinder8, request_head_, sector, count, regs_.es_bx);
            break;
        default:
            done = medium->verify(cylinder8, request_head_, sector, count);
            break;
        }
        regs_.al = done.sectors_done;
        // An error from the medium takes precedence over running past the track's end; AL already
        // holds the sectors that were done.
        if (!done.ok()) return done.status;
        return past_end ? Status::SectorNotFound : Status::Ok;
    }

    // Formats one track. ES:BX points at four-byte address fields, one per sector, not at data,
    // and their number comes from the Disk Base Table rather than AL: 9 sectors need 36 bytes.
    Status format() {
        Status status = Status::Ok;
        media::Medium* medium = ready_medium(status);
        if (!medium) return status;
        const DiskBaseTable table = current_table(machine_);
        if (table.sectors_per_track == 0 || !regs_.es_bx) return Status::BadCommand;
        const size_t field_bytes = size_t{table.sectors_per_track} * AddressFieldBytes;
        if (crosses_dma_page(machine_, regs_.es_bx, field_bytes)) return Status::DmaBoundary;
        const uint16_t cylinder = full_cylinder();
        if (cylinder > 0xFF) return Status::SectorNotFound;
        std::vector<media::SectorId> ids(table.sectors_per_track);
        for (size_t i = 0; i < ids.size(); ++i) {
            const uint8_t* field = regs_.es_bx + i * AddressFieldBytes;
            // The fields are handed on as the caller gave them, in the caller's order and
            // unchecked against the cylinder and head of the request.
            ids[i] = {field[0], field[1], field[2], field[3]};
        }
        return medium->format(static_cast<uint8_t>(cylinder), request_head_, ids, table.fill,
                              table.format_gap);
    }

    // Answers from the drive's type alone, so it works without a disk and does not use up a disk
    // change.
    Status parameters() {
        if (machine_.parameter_service == pc::ParameterService::Absent ||
            request_drive_ >= pc::FloppyBays)
            return Status::BadCommand;
        const pc::DriveType type = machine_.bays[request_drive_].type;
        // Counts all the bays that have a drive, whichever one was asked about.
        uint8_t installed = 0;
        for (const pc::DriveBay& bay : machine_.bays)
            if (bay.type != pc::DriveType::None) ++installed;
        const DriveGeometry geometry = drive_geometry(type);
        // The registers carry the highest cylinder number, not the count; the test keeps an empty
        // bay from turning 0 - 1 into 65535.
        const uint16_t last_cylinder =
            geometry.cylinders ? static_cast<uint16_t>(geometry.cylinders - 1) : 0;
        regs_.al = 0;
        regs_.bh = 0;
        regs_.bl = static_cast<uint8_t>(type);
        regs_.ch = static_cast<uint8_t>(last_cylinder & 0xFF);
        // Packs the sector count into bits 0-5 and cylinder bits 8-9 into bits 6-7. An Mb144 drive
        // gives CH = 79 and CL = 18.
        regs_.cl = static_cast<uint8_t>(geometry.sectors | ((last_cylinder >> 8) << 6));
        // The highest head number, so 1 means two heads.
        regs_.dh = geometry.cylinders ? 1 : 0;
        regs_.dl = installed;
        return Status::Ok;
    }

    // Joins CH with the top bits of CL: CH = 0x05 and CL = 0x41 mean sector 1 of cylinder 0x105.
    uint16_t full_cylinder() const {
        return static_cast<uint16_t>(request_cylinder_ |
                                     ((request_sector_ & CylinderHighMask) << CylinderHighShift));
    }

    pc::Machine& machine_;
    // Must stay declared above the copies below: members are initialized in declaration order, and
    // the copies read through this reference.
    Registers& regs_;
    // The request as it came in, before the answer overwrites the registers.
    const uint8_t request_drive_ = regs_.dl;
    const uint8_t request_cylinder_ = regs_.ch;
    const uint8_t request_head_ = regs_.dh;
    const uint8_t request_sector_ = regs_.cl;
    const uint8_t request_count_ = regs_.al;
};

} // namespace

void int13(Registers& regs) {
    Request13(pc::current(), regs).run();
}

} // namespace bios
