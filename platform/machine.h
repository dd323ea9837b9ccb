#pragma once
// The emulated PC: one object owns real-mode low memory, the floppy controller's output
// register, the clock, the memory host, both floppy bays and the DOS state. The host program
// (or a test) creates one, installs it as current, mounts media, then starts the engine.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/bios/bios_disk.h"
#include "platform/low_memory.h"
#include "platform/media/medium.h"

namespace dos {
struct State;
}
namespace pc {

class Clock;
class MemoryHost;

// BIOS drive types of INT 13h AH=08h (BL).
enum class DriveType : uint8_t {
    None = 0,
    Kb360 = 1,
    Mb12 = 2,
    Kb720 = 3,
    Mb144 = 4,
    Mb288 = 6,
};

constexpr int FloppyBays = 2;
constexpr uint32_t RealModeMemoryBytes = 0x100000;

// The ROM's Disk Base Table, where the INT 1Eh vector points after power-on.
constexpr FarPtr RomDiskBaseTable{0xF000, 0xEFC7};
constexpr size_t DiskBaseTableBytes = 11;

// The real-mode address space. It comes zeroed from the host and is never cleared again, so
// that the pages a run never touches cost nothing.
class RealModeMemory {
  public:
    RealModeMemory();
    uint8_t& operator[](size_t linear) { return bytes_[linear]; }
    const uint8_t& operator[](size_t linear) const { return bytes_[linear]; }
    uint8_t* data() { return bytes_.get(); }
    const uint8_t* data() const { return bytes_.get(); }
    static constexpr size_t size() { return RealModeMemoryBytes; }

  private:
    struct Free {
        void operator()(uint8_t* bytes) const;
    };
    std::unique_ptr<uint8_t[], Free> bytes_;
};

// Whether the BIOS offers INT 13h AH=08h (machines before the AT did not).
enum class ParameterService : uint8_t { Offered, Absent };

// One floppy drive: its type and the medium in it, if any.
struct DriveBay {
    DriveType type = DriveType::Mb144;
    std::unique_ptr<media::Medium> medium; // null: empty bay
    bool change_pending = false;           // raise 06h once on the next request
    bios::Status last_status = bios::Status::Ok;
    uint32_t insertions = 0; // disks put in so far: how DOS notices a new one
};

class Machine {
  public:
    Machine();
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    RealModeMemory memory;
    uint8_t digital_output = 0; // port 3F2h
    std::array<DriveBay, FloppyBays> bays;
    std::vector<bios::Request> bios_log; // every INT 13h request, in order, while logging
    // Tests read the request log; a program leaves it off, so its memory does not grow with
    // the amount of data written.
    enum class RequestLogging : uint8_t { On, Off } request_logging = RequestLogging::On;
    ParameterService parameter_service = ParameterService::Offered;

    Clock& clock() { return *clock_; }
    void set_clock(std::unique_ptr<Clock> clock);
    MemoryHost& memory_host() { return *memory_host_; }
    void set_memory_host(std::unique_ptr<MemoryHost> host);
    dos::State& dos() { return *dos_; }

    // Puts a medium into a bay, raising its disk-changed line; a medium already there is
    // ejected first and its write-back failure, if any, returned.
    std::string insert(int bay, std::unique_ptr<media::Medium> medium);
    // Takes the medium out of a bay after writing back what it holds. An empty bay gives a
    // null medium; failure tells why the write-back failed (the medium is returned anyway, so
    // that nothing is lost silently).
    struct Ejected {
        std::unique_ptr<media::Medium> medium;
        std::string failure;
        bool ok() const { return failure.empty(); }
    };
    Ejected eject(int bay);

  private:
    std::unique_ptr<Clock> clock_;
    std::unique_ptr<MemoryHost> memory_host_;
    std::unique_ptr<dos::State> dos_;
};

namespace detail {
extern Machine* current_machine;
Machine& fallback_machine();
} // namespace detail

// The machine every platform service works on. Exactly one is current at a time. Inline: a
// busy-wait on the tick count looks it up at every read.
inline Machine& current() {
    return detail::current_machine != nullptr ? *detail::current_machine
                                              : detail::fallback_machine();
}
void set_current(Machine* machine);

} // namespace pc
