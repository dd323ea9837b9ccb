/*
 * Decides which stored names a list of user patterns selects. The constructor splits the arguments
 * into items and classifies each once as base-name, anchored or floating; matches then splits a
 * stored name into components and tests it against every pattern. Path patterns go through
 * components_match, which hands single components to glob_matches, and that compares case-folded
 * code points in glob. DosWildcards skips all this and gives short_form of the last component to
 * ZRMATCHES. matched_ runs parallel to patterns_ and collects hits across calls, so unmatched is
 * meaningful only after the names have been tried.
 */
#include "frontend/name_patterns.h"

#include <locale.h>
#include <wctype.h>

#include "engine/core/kt_api.h"

namespace frontend {

namespace {

// A byte that starts no valid UTF-8 sequence stands for itself, above every code point.
constexpr char32_t StrayByteBase = 0x110000;

std::u32string code_points(const std::string& text) {
    std::u32string out;
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the sequence length; 0 marks a byte that cannot lead,
        // such as a continuation byte.
        const size_t length = lead < 0x80           ? 1
                              : (lead >> 5) == 0x6  ? 2
                              : (lead >> 4) == 0xE  ? 3
                              : (lead >> 3) == 0x1E ? 4
                                                    : 0;
        char32_t point = length == 1   ? lead
                         : length == 2 ? lead & 0x1F
                         : length == 3 ? lead & 0x0F
                                       : lead & 0x07;
        // A sequence cut off by the end of the text is invalid, and this check also keeps the loop
        // below from reading past it.
        bool valid = length != 0 && i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next >> 6) == 0x2;
            // Each continuation byte adds six bits: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
            point = (point << 6) | (next & 0x3F);
        }
        // Only the lead byte is consumed, so the bytes after it get their own chance to start a
        // character. A lone FF becomes 0x1100FF.
        if (!valid) {
            out += StrayByteBase + lead;
            ++i;
            continue;
        }
        out += point;
        i += length;
    }
    return out;
}

// Unicode lower case, whatever locale the program runs in.
char32_t folded(char32_t c) {
    // Created once and kept for the life of the program. If the locale cannot be had, only the
    // letters A to Z are folded.
    static const locale_t utf8 =
        newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (c >= StrayByteBase) return c;
    if (c < 0x80 || utf8 == static_cast<locale_t>(nullptr))
        return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
}

// A bracket expression at pattern[at] ('[' there); the index after it, or npos when it is not
// closed (the '[' is then an ordinary character).
size_t bracket_end(const std::u32string& pattern, size_t at) {
    // The closing bracket is searched for after the negation sign and a leading ']', so "[]a]"
    // ends at index 4 and "[!]a]" at 5.
    size_t i = at + 1;
    if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) ++i;
    if (i < pattern.size() && pattern[i] == ']') ++i; // a leading ']' is a member
    while (i < pattern.size() && pattern[i] != ']')
        ++i;
    return i < pattern.size() ? i + 1 : std::u32string::npos;
}

// Expects `end` from bracket_end, so end - 1 is the closing ']', and c already folded. The members
// are folded here, which makes "[A-Z]" take 'q' and 'Q' alike.
bool in_bracket(const std::u32string& pattern, size_t at, size_t end, char32_t c) {
    size_t i = at + 1;
    const bool negated = pattern[i] == '!' || pattern[i] == '^';
    if (negated) ++i;
    bool found = false;
    for (bool first = true; i < end - 1; first = false) {
        const char32_t low = folded(pattern[i]);
        if (!first && pattern[i] == ']') break;
        // A '-' makes a range only with a member after it; in "[a-]" it stands for itself.
        if (i + 2 < end - 1 && pattern[i + 1] == '-') {
            const char32_t high = folded(pattern[i + 2]);
            found = found || (c >= low && c <= high);
            i += 3;
        } else {
            found = found || c == low;
            ++i;
        }
    }
    return found != negated;
}

bool glob(const std::u32string& name, const std::u32string& pattern) {
    // Iterative matching with one point to return to after the last '*'.
    size_t n = 0, p = 0, star = std::u32string::npos, star_n = 0;
    while (n < name.size()) {
        if (p < pattern.size()) {
            const char32_t pc = pattern[p];
            if (pc == '*') {
                // The star takes nothing at first; its place and the current name position are
                // kept for a later retry.
                star = p++;
                star_n = n;
                continue;
            }
            if (pc == '?') {
                ++p;
                ++n;
                continue;
            }
            if (pc == '[') {
                if (const size_t end = bracket_end(pattern, p); end != std::u32string::npos) {
                    if (in_bracket(pattern, p, end, folded(name[n]))) {
                        p = end;
                        ++n;
                        continue;
                    }
                } else if (folded(name[n]) == '[') {
                    ++p;
                    ++n;
                    continue;
                }
            } else if (folded(pc) == folded(name[n])) {
                ++p;
                ++n;
                continue;
            }
        }
        // A mismatch, or a pattern used up too early, lets the last star take one more character.
        // With "*bd" on "abcbd" the attempt at index 1 fails on 'c', and the one at index 3
        // succeeds. Earlier stars need no retry, since the last one can absorb whatever they would
        // have.
        if (star == std::u32string::npos) return false;
        p = star + 1;
        n = ++star_n;
    }
    // The name is used up, so what remains of the pattern may only be stars, which match nothing.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

std::vector<std::string> split_path(const std::string& text) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
        if (is_separator(c)) {
            // Empty parts are dropped, so doubled, leading and trailing separators leave no trace:
            // "\home//u/" gives "home" and "u". Callers that care about an outer separator must
            // look at the text themselves.
            if (!part.empty()) parts.push_back(std::move(part));
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) parts.push_back(std::move(part));
    return parts;
}

bool has_drive(const std::string& text) {
    return text.size() >= 2 && text[1] == ':' &&
           ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
}

// Pattern components from p on against name components from n on, '**' any number of them;
// a trailing one at least one when the name is a file's.
bool components_match(const std::vector<std::string>& pattern, size_t p,
                      const std::vector<std::string>& name, size_t n, NameKind kind) {
    // Both sides must run out together, which ties every path pattern to the end of the name.
    if (p == pattern.size()) return n == name.size();
    if (pattern[p] == "**") {
        const bool below = p + 1 == pattern.size() && kind == NameKind::File;
        for (size_t skip = below ? n + 1 : n; skip <= name.size(); ++skip)
            if (components_match(pattern, p + 1, name, skip, kind)) return true;
        return false;
    }
    return n < name.size() && glob_matches(name[n], pattern[p]) &&
           components_match(pattern, p + 1, name, n + 1, kind);
}

constexpr size_t ShortBaseLength = 8;
constexpr size_t ShortExtensionLength = 3;

} // namespace

std::string short_form(const std::string& name) {
    // A leading dot starts no extension (".profile"), as in the aliases DOS shows.
    const size_t dot = name.rfind('.');
    const bool has_extension = dot != std::string::npos && dot > 0;
    std::string base;
    // Blanks and dots are skipped before counting to eight, so "a.b c.txt" becomes "abc.txt".
    for (char c : has_extension ? name.substr(0, dot) : name) {
        if (base.size() == ShortBaseLength) break;
        if (c != ' ' && c != '.') base += c;
    }
    if (!has_extension) return base;
    return base + "." + name.substr(dot + 1, ShortExtensionLength);
}

bool glob_matches(const std::string& component, const std::string& pattern) {
    // Decoding first makes '?' and bracket members stand for whole characters rather than single
    // UTF-8 bytes.
    return glob(code_points(component), code_points(pattern));
}

std::vector<std::string> stored_components(const std::string& stored_name) {
    return split_path(has_drive(stored_name) ? stored_name.substr(2) : stored_name);
}

NamePatterns::NamePatterns(const std::vector<std::string>& arguments, PatternRules rules)
    : rules_(rules) {
    for (const auto& argument : arguments) {
        // Items as the old comma lists gave them; an empty item selects nothing.
        size_t commas = 0;
        for (char c : argument)
            commas += c == ',';
        // Items are numbered from 1, and n commas separate n + 1 of them.
        for (int16_t item = 1; static_cast<size_t>(item) <= commas + 1; ++item) {
            size_t length = 0;
            const char* text = ZRPARSELIS(argument.data(), argument.size(), item, &length);
            if (length == 0) continue;
            Pattern pattern;
            pattern.text.assign(text, length);
            std::string body = pattern.text;
            if (has_drive(body)) {
                pattern.anchored = true;
                body = body.substr(2);
            }
            // A drive anchors the pattern even without a separator after it: "C:a.txt" means a.txt
            // directly below the root.
            pattern.anchored = pattern.anchored || (!body.empty() && is_separator(body.front()));
            pattern.base_name = !pattern.anchored && body.find_first_of("/\\") == std::string::npos;
            pattern.components = split_path(body);
            // "docs/" becomes "docs", "**". A bare "\" becomes "**" alone, anchored, and so takes
            // everything below the root.
            if (!body.empty() && is_separator(body.back())) pattern.components.emplace_back("**");
            patterns_.push_back(std::move(pattern));
        }
    }
    matched_.assign(patterns_.size(), false);
}

bool NamePatterns::matches(const Pattern& pattern, const std::vector<std::string>& components,
                           NameKind kind) const {
    // A name that is only a drive or separators has no last component, and back() below needs one.
    if (components.empty()) return false;
    if (rules_ == PatternRules::DosWildcards)
        return ZRMATCHES(short_form(components.back()).c_str(), pattern.text.c_str());
    if (pattern.base_name) return glob_matches(components.back(), pattern.text);
    if (pattern.anchored) return components_match(pattern.components, 0, components, 0, kind);
    for (size_t start = 0; start < components.size(); ++start)
        if (components_match(pattern.components, 0, components, start, kind)) return true;
    return false;
}

bool NamePatterns::matches(const std::string& stored_name, NameKind kind) const {
    const auto components = stored_components(stored_name);
    bool any = false;
    for (size_t i = 0; i < patterns_.size(); ++i) {
        // The loop goes on after a hit so that each pattern taking the name is marked; stopping
        // early would make unmatched report patterns that did match. The marking writes to the
        // object although the method is const, so threads sharing one object need a lock.
        if (!matches(patterns_[i], components, kind)) continue;
        matched_[i] = true;
        any = true;
    }
    return any;
}

std::vector<std::string> NamePatterns::unmatched() const {
    std::vector<std::string> texts;
    for (size_t i = 0; i < patterns_.size(); ++i)
        if (!matched_[i]) texts.push_back(patterns_[i].text);
    return texts;
}

} // namespace frontend
