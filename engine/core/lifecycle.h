#pragma once
// Engine-internal lifecycle routines beyond the callables of kt_api.h.
#include <cstdint>

// Returns every work-memory block and puts the engine state back to its initial values, as
// at program start (tests begin each case from here; the programs start there once).
void kt_ResetEngineForTests();

// Puts every step state back to idle and every coder and expander back to fresh, returning
// the work memory they hold.
void kt_ResetStepStates();

// The speed index above which the machine counts as fast (iterations per timer tick).
constexpr uint32_t FastMachineSpeed = 35000;
