#pragma once
// Engine error numbers and the only routines that write the error state (`error`, `dos_error`).
// A failing operation records why and returns -1; nothing ever clears the error state.
#include <cstdint>

#include "platform/bios_disk.h"
#include "platform/dos.h"

// Pinned numbers: the front end's text table is keyed by them. Never renumber.
enum class KtError : int16_t {
    NotInitialised = 100,
    DosVersion = 101,          // DOS older than 3.0
    PasswordMismatch = 102,
    DiskTypeNotSet = 200,
    InvalidDrive = 201,
    FileNotFound = 202,        // DOS error 2 on open
    AccessDenied = 203,        // DOS error 5 on open or create
    DosFile = 205,             // any other DOS file error; dos_error holds the code
    DiskBios = 206,            // a BIOS disk error; dos_error holds the status
    CrcMismatch = 207,
    NotReady = 300,
    DiskWrite = 301,
    SameSetDisk = 302,
    WriteProtected = 303,
    WrongMediaType = 304,
    SystemArea = 305,
    DiskHasData = 306,
    DiskTimeout = 307,
    NotBackupDisk = 308,
    OutOfSequence = 309,
    VolumeNumberRange = 310,   // the wanted volume is outside 1-999 (three digits name it)
    CompressionTrial = 400,
    SnapshotSave = 1802,
    SnapshotRestore = 1803,
    VmAlloc = 1900,
    VmLock = 1901,
};

// Fails an operation: error := number. Result -1.
int16_t kt_Fail(KtError error);
// Fails after a DOS call returned with carry: error := number, dos_error := the DOS code.
int16_t kt_FailDos(KtError error, dos::Error code);
int16_t kt_FailDos(KtError error, uint16_t code);
// Fails after a BIOS disk request: error := number, dos_error := the status (high byte 0).
int16_t kt_FailBios(KtError error, uint8_t status);
int16_t kt_FailBios(KtError error, bios::Status status);
// Fails a DOS open or create: 2 gives 202, 5 gives 203, any other code 205; dos_error := code.
int16_t kt_FailDosOpen(dos::Error code);
int16_t kt_FailDosOpen(uint16_t code);
// Maps a DOS open or create error to its engine error number, without recording anything.
KtError kt_DosOpenError(uint16_t code);
// Records a DOS code or BIOS status without failing (error is left as it is).
void kt_NoteDos(dos::Error code);
void kt_NoteDos(uint16_t code);
void kt_NoteBios(uint8_t status);
void kt_NoteBios(bios::Status status);
