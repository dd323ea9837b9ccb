#pragma once
// File selection utilities: directory search, wildcard matching, true names, list items and
// bit operations. They keep no state between calls, need no initialised engine and never
// touch the engine's error state.
#include <cstddef>
#include <cstdint>

// The caller's search record is a 128-byte string; DOS fills its first 43 bytes.
constexpr size_t SearchRecordBytes = 128;
constexpr size_t TrueNameBytes = 128;

// Finds the first file matching search_pattern into record; true when one was found.
bool ZRFINDFIRS(const char* search_pattern, int16_t attributes, uint8_t* record);
// Continues the search that record holds; true when a further file was found.
bool ZRFINDNEXT(uint8_t* record);
// True when name matches the DOS wildcard pattern (8.3 positions, '*' and '?').
bool ZRMATCHES(const char* name, const char* pattern);
// The canonical full path of path, or path unchanged when DOS cannot resolve it. The result
// lives in the engine's work area until the next call.
const char* ZRTRUENAME(const char* path);
// Item number n (from 1) of a comma-separated list of list_length bytes. The result points
// into the list; item_length receives its length (0: empty item or none).
const char* ZRPARSELIS(const char* list, size_t list_length, int16_t n, size_t* item_length);
int32_t ZRBITAND(int32_t a, int32_t b);
int32_t ZRBITOR(int32_t a, int32_t b);
int32_t ZRBITXOR(int32_t a, int32_t b);
int32_t ZRBITNOT(int32_t a);
