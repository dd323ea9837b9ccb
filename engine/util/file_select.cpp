#include "engine/util/file_select.h"

#include <cstring>

#include "platform/dos/dos.h"

namespace {

constexpr size_t NameChars = 8;
constexpr size_t MatchChars = 11; // 8 name positions, 3 extension positions

// Runs one find call with the caller's record as the transfer address, and always gives the
// program its own transfer address back.
template <typename Find> bool find_into(uint8_t* record, Find find) {
    if (record == nullptr) return false;
    uint8_t* const previous = dos::get_transfer_address();
    dos::set_transfer_address(record);
    const bool found = find().ok();
    dos::set_transfer_address(previous);
    return found;
}

// The 11-position form in which names and patterns are compared; unfilled positions are zero.
void to_match_form(const char* text, uint8_t form[MatchChars]) {
    std::memset(form, 0, MatchChars);
    size_t position = 0;
    int budget = 12;
    for (const char* p = text; *p != '\0' && budget > 0; ++p, --budget) {
        const char c = *p;
        if (c == '.') {
            position = NameChars;
            budget = 4;
        } else {
            if (position < MatchChars)
                form[position] = static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
            ++position;
        }
    }
}

// A '*' makes the rest of its part match anything.
void spread_star(uint8_t form[MatchChars], size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
        if (form[i] != '*') continue;
        for (size_t j = i; j < to; ++j)
            form[j] = '?';
        return;
    }
}

char g_true_name[TrueNameBytes];

} // namespace

bool ZRFINDFIRS(const char* search_pattern, int16_t attributes, uint8_t* record) {
    if (search_pattern == nullptr) return false;
    return find_into(
        record, [&] { return dos::find_first(search_pattern, static_cast<uint16_t>(attributes)); });
}

bool ZRFINDNEXT(uint8_t* record) {
    return find_into(record, [] { return dos::find_next(); });
}

bool ZRMATCHES(const char* name, const char* pattern) {
    if (name == nullptr || pattern == nullptr || *name == '\0' || *pattern == '\0') return false;
    uint8_t name_form[MatchChars];
    uint8_t pattern_form[MatchChars];
    to_match_form(name, name_form);
    to_match_form(pattern, pattern_form);
    spread_star(pattern_form, 0, NameChars);
    spread_star(pattern_form, NameChars, MatchChars);
    for (size_t i = 0; i < MatchChars; ++i)
        if (pattern_form[i] != '?' && pattern_form[i] != name_form[i]) return false;
    return true;
}

const char* ZRTRUENAME(const char* path) {
    if (path == nullptr) return "";
    // A path that does not fit the result area is returned as it is: a cut copy could name
    // another file.
    const size_t length = std::strlen(path);
    if (length >= TrueNameBytes) return path;
    std::memcpy(g_true_name, path, length + 1);
    char resolved[dos::TrueNameSize];
    if (dos::true_name(path, resolved).ok()) {
        std::memcpy(g_true_name, resolved, TrueNameBytes);
        g_true_name[TrueNameBytes - 1] = '\0';
    }
    return g_true_name;
}

const char* ZRPARSELIS(const char* list, size_t list_length, int16_t n, size_t* item_length) {
    *item_length = 0;
    if (list == nullptr || n < 1) return "";
    size_t at = 0;
    for (int commas = 0; commas < n - 1; ++commas) {
        while (at < list_length && list[at] != ',')
            ++at;
        if (at == list_length) return ""; // fewer than n items
        ++at;
    }
    size_t end = at;
    while (end < list_length && list[end] != ',')
        ++end;
    *item_length = end - at;
    return list + at;
}

int32_t ZRBITAND(int32_t a, int32_t b) {
    return a & b;
}
int32_t ZRBITOR(int32_t a, int32_t b) {
    return a | b;
}
int32_t ZRBITXOR(int32_t a, int32_t b) {
    return a ^ b;
}
int32_t ZRBITNOT(int32_t a) {
    return ~a;
}
