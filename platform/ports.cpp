// I/O ports of the emulated PC. Only the floppy controller's digital output register is
// wired: the engine switches the drive motor through it and tests read back what it wrote.
#include "platform/low_memory.h"
#include "platform/machine.h"

namespace ports {
namespace {
constexpr uint8_t FloatingBus = 0xFF; // what an unwired port reads
}

void out8(uint16_t port, uint8_t value) {
    if (port == FloppyDigitalOutput) pc::current().digital_output = value;
}

uint8_t in8(uint16_t port) {
    return port == FloppyDigitalOutput ? pc::current().digital_output : FloatingBus;
}

} // namespace ports
