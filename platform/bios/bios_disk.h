#pragma once
// BIOS disk services (INT 13h) of the emulated PC, in the BIOS's own register terms.
#include <cstdint>
#include <string>
#include <vector>

namespace bios {

enum class Service : uint8_t {
    Reset = 0x00,
    Read = 0x02,
    Write = 0x03,
    Verify = 0x04,
    Format = 0x05,
    GetParameters = 0x08,
};

// Status byte returned in AH (and kept as the status of the last operation).
enum class Status : uint8_t {
    Ok = 0x00,
    BadCommand = 0x01,
    AddressMarkNotFound = 0x02, // unformatted track
    WriteProtected = 0x03,
    SectorNotFound = 0x04,
    DiskChanged = 0x06,
    DmaBoundary = 0x09,
    BadCrc = 0x10, // data error, bad sector
    ControllerFailure = 0x20,
    SeekFailed = 0x40,
    NotReady = 0x80, // time-out, no disk in the drive
};

// The register set of an INT 13h request. ES:BX is represented by a host pointer into a
// buffer of the memory host (its physical address is known to the memory host).
struct Registers {
    uint8_t ah = 0, al = 0;
    uint8_t bh = 0, bl = 0;
    uint8_t ch = 0, cl = 0;
    uint8_t dh = 0, dl = 0;
    uint8_t* es_bx = nullptr;
    bool carry = false;
};

// Issues INT 13h on the current machine.
void int13(Registers& regs);

// One line of the request log that tests read: what was asked and what was answered.
struct Request {
    Service service;
    uint8_t drive, cylinder, head, sector, count;
    Status status;
};

} // namespace bios
