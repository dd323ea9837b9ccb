#pragma once
// Which stored files a run takes: the names the user gives, matched as a shell would match
// them against the stored long name and path, or by the old 8.3 wildcard rules on request.
#include <string>
#include <vector>

namespace frontend {

enum class PatternRules { Globs, DosWildcards };

// A trailing '**' (or separator) means what lies below a folder: it takes a folder of that name,
// never a file.
enum class NameKind { File, Folder };

// Case-insensitive shell glob ('*', '?', '[a-z]', '[!a]') of one path component, letters
// compared by their Unicode lower case; the text is UTF-8 (a byte that is none is a letter of
// its own).
bool glob_matches(const std::string& component, const std::string& pattern);

// The 8.3 form the old wildcard rules see of a name: the first eight characters of the part
// before the last dot, blanks and dots left out, and the first three after it. A name that is
// 8.3 already is itself; "longfilename1.txt" is "longfile.txt", as DOS cut a long name typed.
std::string short_form(const std::string& name);

// A stored name ("C:\home\u\docs\a.txt") as its components below the root.
std::vector<std::string> stored_components(const std::string& stored_name);

class NamePatterns {
  public:
    NamePatterns() = default;
    // Every argument may be a comma list. Under PatternRules::Globs, a pattern without a
    // separator ('/' or '\') matches the base name; one with a separator matches the end of the
    // stored path, component by component, '**' standing for any number of folders; one that
    // starts with a separator or a drive ("C:") matches from the root; a trailing separator
    // means everything below. Under PatternRules::DosWildcards the short_form of the base
    // name is matched as ZRMATCHES matches it.
    NamePatterns(const std::vector<std::string>& arguments, PatternRules rules);

    bool empty() const { return patterns_.empty(); }
    // Whether some pattern takes the stored name; the patterns that do are remembered.
    bool matches(const std::string& stored_name, NameKind kind = NameKind::File) const;
    // The patterns (comma list items) that no name matched so far, in the order given.
    std::vector<std::string> unmatched() const;

  private:
    struct Pattern {
        std::string text;                    // as given
        std::vector<std::string> components; // glob components, "**" included
        bool anchored = false;               // from the root
        bool base_name = false;              // no separator: the last component alone
    };
    bool matches(const Pattern& pattern, const std::vector<std::string>& components,
                 NameKind kind) const;

    PatternRules rules_ = PatternRules::Globs;
    std::vector<Pattern> patterns_;
    // Which patterns have matched: bookkeeping beside the selection, not part of it.
    mutable std::vector<bool> matched_;
};

// The files a run takes: those the wanted patterns match (every file when none are given),
// less those an excluding pattern matches.
class FileChoice {
  public:
    FileChoice() = default;
    FileChoice(const std::vector<std::string>& wanted, const std::vector<std::string>& excluded,
               PatternRules rules)
        : wanted_(wanted, rules), excluded_(excluded, rules) {}
    bool takes(const std::string& stored_name) const {
        return (wanted_.empty() || wanted_.matches(stored_name)) && !excluded_.matches(stored_name);
    }
    // Whether a walk goes into the folder: no excluding pattern takes it.
    bool enters(const std::string& folder_name) const {
        return !excluded_.matches(folder_name, NameKind::Folder);
    }
    // The wanted patterns that took no file so far.
    std::vector<std::string> unmatched() const { return wanted_.unmatched(); }

  private:
    NamePatterns wanted_;
    NamePatterns excluded_;
};

} // namespace frontend
