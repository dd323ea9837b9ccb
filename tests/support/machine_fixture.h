#pragma once
// A fresh emulated PC for a test: current for the fixture's lifetime, a fixed clock, and a
// disk of the chosen type in drive A: whose change line is already quiet.
#include <cstdint>
#include <memory>

#include "platform/bios/bios_disk.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/media/medium.h"

namespace qvtest {

enum class ClockKind : uint8_t {
    Manual,    // moves only when the test advances it
    Advancing, // one tick per read, so busy-waits on the tick count end
};

struct MachineOptions {
    media::DiskType disk_type = media::DiskType::Mb144;
    media::Formatting formatting = media::Formatting::Formatted;
    ClockKind clock = ClockKind::Manual;
    bool disk_in_drive = true; // false: drive A: is empty
};

// The drive type whose largest disk is of this type.
pc::DriveType drive_type_of(media::DiskType type);

class FreshMachine {
  public:
    explicit FreshMachine(MachineOptions options = {});
    ~FreshMachine();
    FreshMachine(const FreshMachine&) = delete;
    FreshMachine& operator=(const FreshMachine&) = delete;

    pc::Machine& machine() { return *machine_; }
    pc::ManualClock& clock() { return *clock_; }
    // The medium in a bay; the test fails if the bay is empty.
    media::Medium& medium(int bay = 0);
    // Puts a medium in a bay of the given drive type without raising the change line.
    void mount_quietly(int bay, std::unique_ptr<media::Medium> medium, pc::DriveType type);

  private:
    std::unique_ptr<pc::Machine> machine_;
    pc::ManualClock* clock_ = nullptr;
};

// Issues one INT 13h request on the current machine and returns the registers as the BIOS
// left them.
bios::Registers int13(bios::Service service, uint8_t drive, uint8_t cylinder, uint8_t head,
                      uint8_t sector, uint8_t count, uint8_t* buffer);

// Points INT 1Eh at a copy of the ROM table with a different sectors-per-track, format fill
// byte or both, placed in free low memory; returns where it put it.
FarPtr install_disk_base_table(uint8_t sectors_per_track, uint8_t fill = 0xF6);

} // namespace qvtest
