/*
 * Gives the one shared engine state its storage and initial values.
 */
#include "engine/core/engine_state.h"

EngineState g_engine;
