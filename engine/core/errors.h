#pragma once
// Engine error numbers and the only routines that write the error state (`error`, `dos_error`).
// A failing operation records why and returns -1; nothing ever clears the error state.
#include <cstdint>

#include "engine/core/kt_contract.h"
#include "platform/bios/bios_disk.h"
#include "platform/dos/dos.h"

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
