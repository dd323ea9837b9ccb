/*
 * Records why an engine operation failed and hands back the failure value, so a caller can record
 * and return in one statement. The DOS and BIOS variants store the outside code in dos_error first
 * and then go through kt_Fail. Overloads taking an enum convert it and forward to the numeric
 * form.
 */
#include "engine/core/errors.h"

#include "engine/core/engine_state.h"

namespace {

constexpr uint16_t DosFileNotFound = static_cast<uint16_t>(dos::Error::FileNotFound);
constexpr uint16_t DosAccessDenied = static_cast<uint16_t>(dos::Error::AccessDenied);

} // namespace

// Leaves dos_error alone, so a code from an earlier DOS or BIOS call can still stand beside the
// new error.
int16_t kt_Fail(KtError error) {
    g_engine.error = static_cast<int16_t>(error);
    return KtFailed;
}

void kt_NoteDos(uint16_t code) {
    g_engine.dos_error = code;
}
void kt_NoteDos(dos::Error code) {
    kt_NoteDos(static_cast<uint16_t>(code));
}
// The status sits in the low byte, the high byte is 0.
void kt_NoteBios(uint8_t status) {
    g_engine.dos_error = status;
}
void kt_NoteBios(bios::Status status) {
    kt_NoteBios(static_cast<uint8_t>(status));
}

int16_t kt_FailDos(KtError error, uint16_t code) {
    kt_NoteDos(code);
    return kt_Fail(error);
}
int16_t kt_FailDos(KtError error, dos::Error code) {
    return kt_FailDos(error, static_cast<uint16_t>(code));
}

int16_t kt_FailBios(KtError error, uint8_t status) {
    kt_NoteBios(status);
    return kt_Fail(error);
}
int16_t kt_FailBios(KtError error, bios::Status status) {
    return kt_FailBios(error, static_cast<uint8_t>(status));
}

KtError kt_DosOpenError(uint16_t code) {
    switch (code) {
    case DosFileNotFound:
        return KtError::FileNotFound;
    case DosAccessDenied:
        return KtError::AccessDenied;
    default:
        return KtError::DosFile;
    }
}

// The code is used twice, so one that maps to the general DosFile error can still be told apart by
// dos_error.
int16_t kt_FailDosOpen(uint16_t code) {
    return kt_FailDos(kt_DosOpenError(code), code);
}
int16_t kt_FailDosOpen(dos::Error code) {
    return kt_FailDosOpen(static_cast<uint16_t>(code));
}
