#pragma once
// DOS services (INT 21h) of the emulated PC with DOS semantics and DOS error codes.
// Paths are DOS paths ("C:\DIR\FILE.EXT", relative ones against the current directory);
// blanks before the dot and at the end are no part of a name. On host drives names keep their
// case and length, and a name that misses the exact case is looked for without it, then as
// the 8.3 alias a search shows. A path on a drive that does not exist is PathNotFound.
// A: and B: are read only: a change is AccessDenied, an empty bay NotReady, a damaged disk
// UnknownMedia (parameter block), GeneralFailure (FAT or directory) or the sector's error.
#include <cstddef>
#include <cstdint>

#include "platform/low_memory.h"

namespace dos {

enum class Error : uint16_t {
    None = 0,
    InvalidFunction = 1,
    FileNotFound = 2,
    PathNotFound = 3,
    TooManyOpenFiles = 4,
    AccessDenied = 5,
    InvalidHandle = 6,
    InsufficientMemory = 8,
    InvalidAccess = 12,
    InvalidDrive = 15,
    NoMoreFiles = 18,
    WriteProtected = 19,
    NotReady = 21,
    DataError = 23,
    SeekError = 25,
    UnknownMedia = 26,
    SectorNotFound = 27,
    GeneralFailure = 31,
    DiskFull = 39,
    FileExists = 80,
};

// The outcome of a call: error None (carry clear) with its value, or the DOS error code.
struct Result {
    Error error = Error::None;
    uint32_t value = 0;
    bool ok() const { return error == Error::None; }
    uint16_t code() const { return static_cast<uint16_t>(error); }
};

enum class SeekOrigin : uint8_t { Start = 0, Current = 1, End = 2 };

// Open modes (AL of AH=3Dh): access in the low bits, sharing in bits 4-6.
constexpr uint8_t OpenRead = 0x00;
constexpr uint8_t OpenWrite = 0x01;
constexpr uint8_t OpenReadWrite = 0x02;
constexpr uint8_t ShareDenyNone = 0x40;

namespace attr {
constexpr uint8_t ReadOnly = 0x01;
constexpr uint8_t Hidden = 0x02;
constexpr uint8_t System = 0x04;
constexpr uint8_t VolumeLabel = 0x08;
constexpr uint8_t Directory = 0x10;
constexpr uint8_t Archive = 0x20;
} // namespace attr

struct Version {
    uint8_t major, minor;
};
struct Date {
    uint16_t year;
    uint8_t month, day, weekday;
};
struct Time {
    uint8_t hour, minute, second, hundredths;
};

constexpr size_t SearchRecordSize = 43; // the part of the transfer area find first/next fill
constexpr size_t TrueNameSize = 128;

Version version();                                          // AH=30h
Date get_date();                                            // AH=2Ah
Time get_time();                                            // AH=2Ch
Result create(const char* path, uint16_t attributes);       // AH=3Ch, value = handle
Result open(const char* path, uint8_t mode);                // AH=3Dh, value = handle
Result close(uint16_t handle);                              // AH=3Eh
Result read(uint16_t handle, void* buffer, uint16_t count); // AH=3Fh, value = bytes read
// AH=40h, value = bytes written (fewer than count when the disk is full; 0 bytes truncates).
Result write(uint16_t handle, const void* buffer, uint16_t count);
Result remove(const char* path);                                 // AH=41h
Result seek(uint16_t handle, int32_t offset, SeekOrigin origin); // AH=42h, value = position
Result get_attributes(const char* path);                         // AX=4300h, value = attributes
Result set_attributes(const char* path, uint16_t attributes);    // AX=4301h
Result get_file_time(uint16_t handle); // AX=5700h, value = date << 16 | time
Result set_file_time(uint16_t handle, uint16_t time, uint16_t date); // AX=5701h
Result make_directory(const char* path);                             // AH=39h
// AH=5Ah: path holds a directory ending in '\' or ':'; DOS appends the new file's name
// (8 hexadecimal digits). PathNotFound, with path unchanged, when the name and its terminator
// would not fit capacity.
Result create_unique(char* path, size_t capacity, uint16_t attributes);
// AH=56h: renames a file within its drive; FileExists when `to` exists. With `replace` (the
// host's own service, which DOS lacks) an existing file at `to` is replaced whole in one step,
// never written through.
Result rename(const char* from, const char* to, bool replace = false);
uint8_t* get_transfer_address();         // AH=2Fh
void set_transfer_address(uint8_t* dta); // AH=1Ah
// AH=4Eh: fills the SearchRecordSize bytes at the DTA; NoMoreFiles when nothing matches.
Result find_first(const char* search_pattern, uint16_t attributes);
Result find_next(); // AH=4Fh, continues from the DTA
// AH=60h: "D:\DIR\FILE" upper case into result (TrueNameSize bytes); PathNotFound for an
// unknown drive or a name too long, result then unchanged.
Result true_name(const char* path, char* result);
FarPtr get_vector(uint8_t number);               // AH=35h
void set_vector(uint8_t number, FarPtr handler); // AH=25h
Result drive_parameter_block(uint8_t drive);     // AH=32h, drive 1 = A:; drops caches
// AX=440Dh CX=0860h: get device parameters of drive (1 = A:) into block (at least 32 bytes).
Result get_device_parameters(uint8_t drive, uint8_t* block);

// The host time (seconds since the epoch) of a packed DOS date and time, in local time.
int64_t host_time_of(uint16_t date, uint16_t time);

// The host's errno behind the last DOS error a host call gave (0: none yet), so that a
// program can name the host's own reason ("No space left on device") beside the DOS code.
int last_host_error();
// The host's errno behind `error` when the last failed host call gave that DOS error, else 0:
// an error that no host call gave (an unreadable floppy sector) has no host reason.
int host_error_behind(Error error);

} // namespace dos
