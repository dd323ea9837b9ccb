/*
 * Lets a caller run an engine function by its name. A lookup in one table yields a small lambda,
 * which converts the typed arguments, calls the engine function and wraps what comes back as a
 * Value. Conversion does not fail: a missing or unsuitable argument turns into 0, false or a null
 * pointer, so the number of arguments is not checked. Results travel back as a new Value, except
 * for the search record, which is written into the caller's own argument.
 */
#include "engine/core/callable_table.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "engine/core/kt_api.h"

namespace binding {
namespace {

using Arguments = std::span<Value>;
using Function = Value (*)(Arguments);

// A number arrives truncated toward zero and wrapped to the engine's width; anything else,
// or a missing argument, arrives as 0.
int64_t whole(const Arguments& a, size_t i) {
    // The index test has to come first, since the tests after it read a[i]. NaN and the infinities
    // are turned away here because std::trunc would pass them on and converting them to an integer
    // is undefined.
    if (i >= a.size() || a[i].type != Type::Number || !std::isfinite(a[i].number)) return 0;
    const double t = std::trunc(a[i].number);
    // The bound lies just below 2^63, about 9.223e18, so the cast that follows is always defined.
    // Larger magnitudes give 0 and are not wrapped.
    if (t >= 9.2e18 || t <= -9.2e18) return 0;
    return static_cast<int64_t>(t);
}

// Keeps the low 16 bits by going through unsigned types, so an out-of-range number wraps and is
// not clamped: 40000 arrives as -25536, 65536 as 0 and -1.9 as -1.
int16_t integer(const Arguments& a, size_t i) {
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(whole(a, i))));
}

// Same wrapping at 32 bits. A mask written as a positive number keeps its bit pattern: 4294967295
// arrives as -1, with all bits set.
int32_t integer32(const Arguments& a, size_t i) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(whole(a, i))));
}

// Numbers count as true when they are not 0, so 0.5 is true although integer() would make it 0.
// Text, dates, nil and missing arguments are false.
bool logical(const Arguments& a, size_t i) {
    if (i >= a.size()) return false;
    if (a[i].type == Type::Logical) return a[i].logical;
    if (a[i].type == Type::Number) return a[i].number != 0;
    return false;
}

// A text argument is read up to its first zero byte; a missing or non-text one is no text.
const char* text(const Arguments& a, size_t i) {
    // Null stands for a missing or non-text argument, which keeps it distinct from an empty
    // string. The pointer leads into the caller's Value and holds only until that text is changed
    // or resized.
    if (i >= a.size() || a[i].type != Type::String) return nullptr;
    return a[i].text.c_str();
}

const char* date(const Arguments& a, size_t i) {
    // Plain text is accepted as well as a date. Neither length nor digits are checked here, so the
    // function called receives the characters just as the caller gave them.
    if (i >= a.size() || (a[i].type != Type::Date && a[i].type != Type::String)) return nullptr;
    return a[i].text.c_str();
}

// A double holds every 16-bit and 32-bit integer exactly, signed or unsigned, so engine numbers
// lose nothing on the way out.
Value number(double n) {
    return Value::of_number(n);
}
Value flag(bool b) {
    return Value::of_logical(b);
}
// Copies the characters at once, so the result stays the same when a later engine call changes the
// string behind the pointer. A null pointer becomes empty text.
Value string_result(const char* s) {
    return Value::of_text(s == nullptr ? std::string() : s);
}
// Takes at most 8 characters and stops earlier at a zero byte, so nothing past the eighth is read
// even if no terminator follows. A null pointer gives an empty date.
Value date_result(const char* s) {
    return Value::of_date(s == nullptr ? std::string() : std::string(s, strnlen(s, 8)));
}

// The search record lives in the caller's variable: it is made a private 128-byte string
// first, then the search fills it.
uint8_t* search_variable(Arguments& a, size_t i) {
    // With no variable to fill there is no buffer either, and the search function is handed a null
    // pointer.
    if (i >= a.size()) return nullptr;
    Value& v = a[i];
    // A value of another type is replaced and its content lost. An existing string keeps its
    // bytes, which carry the record from one search call to the next.
    if (v.type != Type::String) v = Value::of_text({});
    // Brings the text to exactly 128 bytes: a shorter one is padded with zero bytes, a longer one
    // is cut. Resizing may move the characters, so the data pointer must be taken afterwards.
    v.text.resize(SearchVariableBytes, '\0');
    return reinterpret_cast<uint8_t*>(v.text.data());
}

// The expression is pasted into the lambda body and reaches the arguments through the name a, so
// that parameter must keep its name. The lambda captures nothing, which lets it convert to the
// plain Function pointer. The cast to void quiets the unused warning in entries that take no
// arguments.
#define NUM(expr)                                                                                  \
    [](Arguments a) -> Value {                                                                     \
        (void)a;                                                                                   \
        return number(expr);                                                                       \
    }
#define LOG(expr)                                                                                  \
    [](Arguments a) -> Value {                                                                     \
        (void)a;                                                                                   \
        return flag(expr);                                                                         \
    }
#define STR(expr)                                                                                  \
    [](Arguments a) -> Value {                                                                     \
        (void)a;                                                                                   \
        return string_result(expr);                                                                \
    }
#define DATE(expr)                                                                                 \
    [](Arguments a) -> Value {                                                                     \
        (void)a;                                                                                   \
        return date_result(expr);                                                                  \
    }
// For functions without a result: the statement runs and the caller receives nil.
#define NONE(stmt)                                                                                 \
    [](Arguments a) -> Value {                                                                     \
        (void)a;                                                                                   \
        stmt;                                                                                      \
        return Value::nil();                                                                       \
    }

// Built on the first call and only read afterwards. The keys are views of string literals, which
// live as long as the program. Names must match exactly, including upper case. When adding an
// entry, choose the macro by the kind of result and the converter by each parameter's type, for
// example integer32 where 16 bits would cut the value.
const std::unordered_map<std::string_view, Function>& table() {
    static const std::unordered_map<std::string_view, Function> functions = {
        // Lifecycle.
        {"KT_INIT", NUM(KT_INIT(integer(a, 0)))},
        {"KT_REINIT", NUM(KT_REINIT(integer(a, 0)))},
        {"KT_DEINIT", NONE(KT_DEINIT())},
        {"KT_CALCSPE", NUM(KT_CALCSPE())},
        // Backup.
        {"KT_BFILEBE", NUM(KT_BFILEBE(text(a, 0), integer(a, 1), logical(a, 2)))},
        {"KT_BFILEBA", NUM(KT_BFILEBA(integer(a, 0)))},
        {"KT_BFILEEN", NUM(KT_BFILEEN(integer(a, 0)))},
        {"KT_BFLUSH", NUM(KT_BFLUSH())},
        {"KT_RESETAR", NONE(KT_RESETAR(text(a, 0)))},
        {"KT_BRESTST", NUM(KT_BRESTST())},
        // Media.
        {"KTDRIVETYP", NUM(KTDRIVETYP(integer(a, 0)))},
        {"KT_FORMATT", NUM(KT_FORMATT(integer(a, 0), integer(a, 1)))},
        {"KT_FMTDISK", NUM(KT_FMTDISK(integer(a, 0)))},
        {"KT_BVOLBEG", NUM(KT_BVOLBEG(integer(a, 0)))},
        {"KT_BVOLEND", NUM(KT_BVOLEND())},
        {"KT_INSERTW", NUM(KT_INSERTW(integer(a, 0), integer(a, 1)))},
        {"KT_REMOVEW", NUM(KT_REMOVEW(integer(a, 0), integer(a, 1)))},
        // Restore.
        {"KT_RVOLBEG", NUM(KT_RVOLBEG(integer(a, 0)))},
        {"KT_RVOLEND", NUM(KT_RVOLEND())},
        {"KT_RREADHE", NUM(KT_RREADHE(integer(a, 0)))},
        {"KT_RLOGHEA", NUM(KT_RLOGHEA(integer(a, 0)))},
        {"KT_SETWANT", NONE(KT_SETWANT(integer(a, 0)))},
        {"KT_RFILEBE", NUM(KT_RFILEBE(text(a, 0), integer(a, 1)))},
        {"KT_RFILERE", NUM(KT_RFILERE(integer(a, 0)))},
        {"KT_RFILEEN", NUM(KT_RFILEEN(integer(a, 0)))},
        {"KT_ISLOGFI", LOG(KT_ISLOGFI())},
        {"KT_FILEDTA",
         [](Arguments) -> Value {
             // The length is given explicitly because the record may contain zero bytes;
             // string_result would stop at the first one.
             const uint8_t* dta = KT_FILEDTA();
             return Value::of_text(std::string(reinterpret_cast<const char*>(dta), KtFileDtaBytes));
         }},
        {"KT_RFLUSH", NUM(KT_RFLUSH())},
        // Utilities.
        {"ZRFINDFIRS",
         [](Arguments a) -> Value {
             // The third argument doubles as output: the search writes into the caller's variable,
             // while the returned value only tells whether it succeeded.
             uint8_t* record = search_variable(a, 2);
             return flag(ZRFINDFIRS(text(a, 0), integer(a, 1), record));
         }},
        {"ZRFINDNEXT", [](Arguments a) -> Value { return flag(ZRFINDNEXT(search_variable(a, 0))); }},
        {"ZRMATCHES", LOG(ZRMATCHES(text(a, 0), text(a, 1)))},
        {"ZRTRUENAME", STR(ZRTRUENAME(text(a, 0)))},
        {"ZRPARSELIS",
         [](Arguments a) -> Value {
             const char* list = text(a, 0);
             // Uses the stored size and not the distance to the first zero byte, so the whole list
             // is passed on. Reading a[0] is valid here because a non-null list proves that the
             // argument exists and is text.
             const size_t length = list == nullptr ? 0 : a[0].text.size();
             size_t item_length = 0;
             const char* item = ZRPARSELIS(list, length, integer(a, 1), &item_length);
             // The item is copied by its reported length, so it needs no zero byte at its end.
             return Value::of_text(std::string(item, item_length));
         }},
        {"ZRBITAND", NUM(ZRBITAND(integer32(a, 0), integer32(a, 1)))},
        {"ZRBITOR", NUM(ZRBITOR(integer32(a, 0), integer32(a, 1)))},
        {"ZRBITXOR", NUM(ZRBITXOR(integer32(a, 0), integer32(a, 1)))},
        {"ZRBITNOT", NUM(ZRBITNOT(integer32(a, 0)))},
        // Settings.
        {"KTGETSETNA", STR(KTGETSETNA())},
        {"KTSETSETNA", STR(KTSETSETNA(text(a, 0)))},
        {"KTGETLOGPA", STR(KTGETLOGPA())},
        {"KTSETLOGPA", STR(KTSETLOGPA(text(a, 0)))},
        {"KTGETTEMPD", STR(KTGETTEMPD())},
        {"KTSETTEMPD", STR(KTSETTEMPD(text(a, 0)))},
        {"KTGETBEGDA", DATE(KTGETBEGDA())},
        {"KTSETBEGDA", DATE(KTSETBEGDA(date(a, 0)))},
        {"KTGETENDDA", DATE(KTGETENDDA())},
        {"KTSETENDDA", DATE(KTSETENDDA(date(a, 0)))},
        {"KTGETCMPST", NUM(KTGETCMPST())},
        {"KTSETCMPST", NUM(KTSETCMPST(integer(a, 0)))},
        {"KTGETMINSV", NUM(KTGETMINSV())},
        {"KTSETMINSV", NUM(KTSETMINSV(integer(a, 0)))},
        {"KTGETCMPTY", NUM(KTGETCMPTY())},
        {"KTSETCMPTY", NUM(KTSETCMPTY(integer(a, 0)))},
        {"KTGETALWAY", LOG(KTGETALWAY())},
        {"KTSETALWAY", LOG(KTSETALWAY(logical(a, 0)))},
        {"KTGETFORMA", LOG(KTGETFORMA())},
        {"KTSETFORMA", LOG(KTSETFORMA(logical(a, 0)))},
        {"KTGETDETEC", LOG(KTGETDETEC())},
        {"KTSETDETEC", LOG(KTSETDETEC(logical(a, 0)))},
        {"KTGETCHGTI", NUM(KTGETCHGTI())},
        {"KTSETCHGTI", NUM(KTSETCHGTI(integer(a, 0)))},
        {"KTGETVERIF", LOG(KTGETVERIF())},
        {"KTSETVERIF", LOG(KTSETVERIF(logical(a, 0)))},
        {"KTGETCRC", LOG(KTGETCRC())},
        {"KTSETCRC", LOG(KTSETCRC(logical(a, 0)))},
        {"KTGETLOGHI", LOG(KTGETLOGHI())},
        {"KTSETLOGHI", LOG(KTSETLOGHI(logical(a, 0)))},
        {"KTGETLOGER", LOG(KTGETLOGER())},
        {"KTSETLOGER", LOG(KTSETLOGER(logical(a, 0)))},
        {"KTGETOVERW", NUM(KTGETOVERW())},
        {"KTSETOVERW", NUM(KTSETOVERW(integer(a, 0)))},
        {"KTGETINCRE", LOG(KTGETINCRE())},
        {"KTSETINCRE", LOG(KTSETINCRE(logical(a, 0)))},
        {"KTGETRESET", LOG(KTGETRESET())},
        {"KTSETRESET", LOG(KTSETRESET(logical(a, 0)))},
        {"KTGETINCEM", LOG(KTGETINCEM())},
        {"KTSETINCEM", LOG(KTSETINCEM(logical(a, 0)))},
        {"KTGETUSETR", LOG(KTGETUSETR())},
        {"KTSETUSETR", LOG(KTSETUSETR(logical(a, 0)))},
        {"KTGETENCRY", NUM(KTGETENCRY())},
        {"KTSETENCRY", NUM(KTSETENCRY(integer(a, 0)))},
        {"KTGETPASSW", STR(KTGETPASSW())},
        {"KTSETPASSW", STR(KTSETPASSW(text(a, 0)))},
        {"KTGETDISKT", NUM(KTGETDISKT(integer(a, 0)))},
        {"KTSETDISKT", NUM(KTSETDISKT(integer(a, 0), integer(a, 1)))},
        {"KTGETMARK", STR(KTGETMARK())},
        {"KTSETMARK", STR(KTSETMARK(text(a, 0)))},
        {"KTGETBOOTM", STR(KTGETBOOTM())},
        {"KTSETBOOTM", NONE(KTSETBOOTM(text(a, 0)))},
        {"KT_GETESTV", NUM(KT_GETESTV(integer(a, 0)))},
        {"KT_SETESTV", NONE(KT_SETESTV(integer(a, 0), integer32(a, 1)))},
        {"KTVERSION", STR(KTVERSION())},
        // Queries.
        {"KTERROR", NUM(KTERROR())},
        {"KTDOSERROR", NUM(KTDOSERROR())},
        {"KTDRIVENUM", NUM(KTDRIVENUM())},
        {"KTVOLNUM", NUM(KTVOLNUM())},
        {"KTWANTVOLN", NUM(KTWANTVOLN())},
        {"KTCYLNUM", NUM(KTCYLNUM())},
        {"KTHEADNUM", NUM(KTHEADNUM())},
        {"KTFORMATTI", LOG(KTFORMATTI())},
        {"KTVOLLABEL", STR(KTVOLLABEL())},
        {"KTOTHERSET", LOG(KTOTHERSET())},
        {"KTWALKED", LOG(KTWALKED())},
        {"KTUNREADAB", NUM(KTUNREADAB())},
        {"KTTEMPNAME", STR(KTTEMPNAME())},
        {"KTFILENAME", STR(KTFILENAME())},
        {"KTFILESIZE", NUM(KTFILESIZE())},
        {"KTCMPTYPE", NUM(KTCMPTYPE())},
        {"KTFILEREAD", NUM(KTFILEREAD())},
        {"KTFILEWRIT", NUM(KTFILEWRIT())},
        {"KTTOTREAD", NUM(KTTOTREAD())},
        {"KTTOTWRIT", NUM(KTTOTWRIT())},
        {"KTVOLBYTES", NUM(KTVOLBYTES())},
        {"KT_SETFILE", NONE(KT_SETFILE(text(a, 0)))},
    };
    return functions;
}

#undef NUM
#undef LOG
#undef STR
#undef DATE
#undef NONE

} // namespace

// Asks the same table that call() uses, so true means call() will find the name.
bool has_function(std::string_view name) {
    return table().contains(name);
}

// True means only that the name was found. A failure of the engine function itself shows in
// result, for instance as -1. For an unknown name, result and the arguments stay untouched.
bool call(std::string_view name, std::span<Value> arguments, Value& result) {
    const auto found = table().find(name);
    if (found == table().end()) return false;
    result = found->second(arguments);
    return true;
}

} // namespace binding
