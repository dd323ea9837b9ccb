#pragma once
// The callable function table: every engine function reachable by name with typed arguments,
// as a front end in any language passes them.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace binding {

enum class Type { Nil = 0, Number = 1, String = 2, Logical = 3, Date = 4 };

// One typed value. Strings may hold zero bytes; a date is its 8 characters YYYYMMDD.
struct Value {
    Type type = Type::Nil;
    double number = 0;
    bool logical = false;
    std::string text;

    static Value nil() { return {}; }
    static Value of_number(double n) { return {Type::Number, n, false, {}}; }
    static Value of_logical(bool b) { return {Type::Logical, 0, b, {}}; }
    static Value of_text(std::string s) { return {Type::String, 0, false, std::move(s)}; }
    static Value of_date(std::string s) { return {Type::Date, 0, false, std::move(s)}; }
};

// Size of the private string a search-record variable is given before the search fills it.
constexpr size_t SearchVariableBytes = 128;

// Calls the function called name. Arguments that are string variables (the search record of
// ZRFINDFIRS and ZRFINDNEXT) are updated in place. False when no function has that name.
bool call(std::string_view name, std::span<Value> arguments, Value& result);

// True when the table holds a function of that name.
bool has_function(std::string_view name);

} // namespace binding
