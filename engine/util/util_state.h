#pragma once
// Work areas of the file selection utilities (g_engine.util), written only by file_select.
#include <cstdint>

struct UtilState {
    char true_name[128] = {}; // result of the last ZRTRUENAME
};
