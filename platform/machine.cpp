#include "platform/machine.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/dos/dos_state.h"
#include "platform/memory_host_impl.h"

namespace pc {
namespace {

// The table a 1.44 MB drive's BIOS keeps in ROM: step rate and head unload, head load and
// DMA, motor-off delay, 512-byte sectors, 18 sectors per track, read/write gap, data length,
// format gap, format fill byte, head settle time, motor start time.
constexpr std::array<uint8_t, DiskBaseTableBytes> DefaultDiskBaseTable{
    0xDF, 0x02, 0x25, 0x02, 0x12, 0x1B, 0xFF, 0x6C, 0xF6, 0x0F, 0x08};

constexpr uint32_t EquipmentList = 0x410; // 0040:0010
constexpr uint16_t EquipmentHasFloppies = 0x0001;
constexpr unsigned EquipmentFloppyCountShift = 6; // number of floppy drives - 1

} // namespace

RealModeMemory::RealModeMemory()
    : bytes_(static_cast<uint8_t*>(std::calloc(RealModeMemoryBytes, 1))) {
    if (!bytes_) throw std::bad_alloc();
}

void RealModeMemory::Free::operator()(uint8_t* bytes) const {
    std::free(bytes);
}

Machine::Machine()
    : clock_(std::make_unique<HostClock>()), memory_host_(make_heap_memory_host()),
      dos_(std::make_unique<dos::State>()) {
    for (size_t i = 0; i < DiskBaseTableBytes; ++i) {
        memory[RomDiskBaseTable.linear() + i] = DefaultDiskBaseTable[i];
        memory[lowmem::DosDiskBaseTable.linear() + i] = DefaultDiskBaseTable[i];
    }
    uint8_t* vector = &memory[uint32_t{lowmem::DiskBaseTableVector} * 4];
    store_le16(vector, RomDiskBaseTable.offset);
    store_le16(vector + 2, RomDiskBaseTable.segment);
    store_le16(&memory[EquipmentList],
               static_cast<uint16_t>(EquipmentHasFloppies |
                                     ((FloppyBays - 1) << EquipmentFloppyCountShift)));
}

Machine::~Machine() {
    for (int bay = 0; bay < FloppyBays; ++bay) {
        if (!bays[bay].medium) continue;
        const media::Outcome flushed = bays[bay].medium->flush();
        if (!flushed.ok())
            std::fprintf(stderr, "cannot write back %s: %s\n", bays[bay].medium->describe().c_str(),
                         flushed.failure.c_str());
    }
    if (detail::current_machine == this) set_current(nullptr);
}

void Machine::set_clock(std::unique_ptr<Clock> clock) {
    if (!clock) return;
    clock_ = std::move(clock);
    if (detail::current_machine == this) lowmem::detail::current_clock = clock_.get();
}

void Machine::set_memory_host(std::unique_ptr<MemoryHost> host) {
    if (host) memory_host_ = std::move(host);
}

std::string Machine::insert(int bay, std::unique_ptr<media::Medium> medium) {
    if (bay < 0 || bay >= FloppyBays) return "no such drive";
    Ejected previous = eject(bay);
    bays[bay].medium = std::move(medium);
    bays[bay].change_pending = true;
    ++bays[bay].insertions;
    return previous.failure;
}

Machine::Ejected Machine::eject(int bay) {
    Ejected ejected;
    if (bay < 0 || bay >= FloppyBays) {
        ejected.failure = "no such drive";
        return ejected;
    }
    ejected.medium = std::move(bays[bay].medium);
    // Opening the door raises the change line whether or not a disk was in the drive.
    bays[bay].change_pending = true;
    if (ejected.medium) {
        const media::Outcome flushed = ejected.medium->flush();
        if (!flushed.ok())
            ejected.failure =
                "cannot write back " + ejected.medium->describe() + ": " + flushed.failure;
    }
    return ejected;
}

namespace detail {

Machine* current_machine = nullptr;

Machine& fallback_machine() {
    // A program that never made a machine still gets a sound one rather than a crash; only
    // such a program pays for the fallback's memory.
    static Machine fallback;
    return fallback;
}

} // namespace detail

void set_current(Machine* machine) {
    detail::current_machine = machine;
    lowmem::detail::current_clock = machine != nullptr ? &machine->clock() : nullptr;
}

} // namespace pc
