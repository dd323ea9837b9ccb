// Which stored names the patterns of the command line take, as shell globs of the long name and
// path, and by the old 8.3 rules on request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/name_patterns.h"

namespace {

using frontend::FileChoice;
using frontend::NamePatterns;
using frontend::PatternRules;

struct Case {
    const char* pattern;
    const char* stored;
    bool taken;
};

TEST(NamePatterns, GlobsMatchTheStoredLongNameAndPath) {
    const Case cases[] = {
        // Base names, long and short, in any case.
        {"*.txt", "C:\\home\\u\\longfilename1.txt", true},
        {"*.txt", "C:\\home\\u\\file with spaces.txt", true},
        {"*.txt", "C:\\home\\u\\README.TXT", true},
        {"*.TXT", "C:\\home\\u\\notes.txt", true},
        {"*.txt", "C:\\home\\u\\notes.text", false},
        {"*.txt", "C:\\home\\u\\txt", false},
        {"*", "C:\\home\\u\\README", true},
        {"*", "C:\\home\\u\\a.b.c", true},
        {"longfilename1.txt", "C:\\home\\u\\longfilename1.txt", true},
        {"longfilename1.txt", "C:\\home\\u\\longfilename2.txt", false},
        {"LONGFILENAME1.TXT", "C:\\home\\u\\longfilename1.txt", true},
        {"file with spaces.txt", "C:\\home\\u\\file with spaces.txt", true},
        {"file*spaces*", "C:\\home\\u\\file with spaces.txt", true},
        {"long?ilename[12].txt", "C:\\home\\u\\longfilename2.txt", true},
        {"longfilename[!12].txt", "C:\\home\\u\\longfilename2.txt", false},
        {"[a-c]*", "C:\\home\\u\\Bravo.doc", true},
        // Unicode letters fold too; a pattern is no substring search.
        {"ünïcode.txt", "C:\\home\\u\\ÜNÏCODE.TXT", true},
        {"*ÿ*", "C:\\home\\u\\naïve ÿ.txt", true},
        {"?.txt", "C:\\home\\u\\é.txt", true},
        {"code", "C:\\home\\u\\unicode", false},
        // A base-name pattern never matches a folder on the way.
        {"u", "C:\\home\\u\\a.txt", false},
        // With a separator: the end of the path, either separator.
        {"docs/*", "C:\\home\\u\\docs\\a.txt", true},
        {"docs\\*", "C:\\home\\u\\docs\\a.txt", true},
        {"docs/*", "C:\\home\\u\\docs\\sub\\a.txt", false},
        {"docs/**", "C:\\home\\u\\docs\\sub\\a.txt", true},
        {"docs/", "C:\\home\\u\\docs\\sub\\a.txt", true},
        // What lies below a folder, never a file of the folder's name.
        {"docs/**", "C:\\home\\u\\other\\docs", false},
        {"docs/", "C:\\home\\u\\other\\docs", false},
        {"/home/u/**", "C:\\home\\u", false},
        {"DOCS/*.TXT", "C:\\home\\u\\docs\\a.txt", true},
        {"u/docs/a.txt", "C:\\home\\u\\docs\\a.txt", true},
        {"docs/*", "C:\\home\\u\\mydocs\\a.txt", false},
        {"**/a.txt", "C:\\home\\u\\docs\\a.txt", true},
        {"home/**/a.txt", "C:\\home\\u\\docs\\a.txt", true},
        // Leading separator or drive: from the root.
        {"/home/u/docs/*", "C:\\home\\u\\docs\\a.txt", true},
        {"/u/docs/*", "C:\\home\\u\\docs\\a.txt", false},
        {"\\home\\u\\**", "C:\\home\\u\\docs\\a.txt", true},
        {"C:\\home\\u\\docs\\a.txt", "C:\\home\\u\\docs\\a.txt", true},
        {"c:/HOME/*/docs/*", "C:\\home\\u\\docs\\a.txt", true},
        {"C:\\docs\\*", "C:\\home\\u\\docs\\a.txt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " against " + c.stored);
        const NamePatterns patterns({c.pattern}, PatternRules::Globs);
        EXPECT_EQ(patterns.matches(c.stored), c.taken);
    }
}

TEST(NamePatterns, DosWildcardsKeepTheOldRules) {
    const Case cases[] = {
        {"*.TXT", "C:\\home\\u\\readme.txt", true},
        {"*", "C:\\home\\u\\README.TXT", false}, // no extension in the pattern: none in the name
        {"*.*", "C:\\home\\u\\README", true},
        {"FILE????.TXT", "C:\\home\\u\\FILE.TXT", true},
        {"A*B.TXT", "C:\\home\\u\\AXXX.TXT", true}, // after '*' the part is ignored
        {"docs\\*.*", "C:\\home\\u\\docs\\a.txt", false},
        // A long name is seen cut to 8.3, as DOS cut a long name typed.
        {"*.TXT", "C:\\home\\u\\longfilename1.txt", true},
        {"LONG*.TXT", "C:\\home\\u\\longfilename1.txt", true},
        {"LONGFILE.TXT", "C:\\home\\u\\longfilename1.txt", true},
        {"*.TXT", "C:\\home\\u\\file with spaces.txt", true},
        {"FILEWITH.*", "C:\\home\\u\\file with spaces.txt", true},
        {"*.TEX", "C:\\home\\u\\eight dot three.text", true},
        {"*.TXT", "C:\\home\\u\\eight dot three.text", false},
        {"*.GZ", "C:\\home\\u\\archive.tar.gz", true},
        {"ARCHIVET.GZ", "C:\\home\\u\\archive.tar.gz", true},
        {"*", "C:\\home\\u\\longfilename", true}, // no dot: no extension, however long
        {"*", "C:\\home\\u\\.profile", true},     // a leading dot starts no extension
        {"*.*", "C:\\home\\u\\.profile", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " against " + c.stored);
        const NamePatterns patterns({c.pattern}, PatternRules::DosWildcards);
        EXPECT_EQ(patterns.matches(c.stored), c.taken);
    }
}

TEST(NamePatterns, CommaListsAndPatternsThatMatchNothingAreNamed) {
    const NamePatterns patterns({"a.txt,,*.doc", "missing*", "b.txt"}, PatternRules::Globs);
    EXPECT_TRUE(patterns.matches("C:\\x\\a.txt"));
    EXPECT_TRUE(patterns.matches("C:\\x\\report.DOC"));
    EXPECT_FALSE(patterns.matches("C:\\x\\c.txt"));
    EXPECT_EQ(patterns.unmatched(), (std::vector<std::string>{"missing*", "b.txt"}));
}

TEST(NamePatterns, ExcludedFilesAreNotTakenEvenWhenWanted) {
    const FileChoice everything_but({}, {"*.tmp", "cache/"}, PatternRules::Globs);
    EXPECT_TRUE(everything_but.takes("C:\\p\\a.txt"));
    EXPECT_FALSE(everything_but.takes("C:\\p\\a.TMP"));
    EXPECT_FALSE(everything_but.takes("C:\\p\\cache\\deep\\x.bin"));
    // The folder is not entered; a file of its name elsewhere is taken.
    EXPECT_FALSE(everything_but.enters("C:\\p\\other\\cache"));
    EXPECT_TRUE(everything_but.takes("C:\\p\\other\\cache"));
    EXPECT_TRUE(everything_but.enters("C:\\p\\other"));
    const FileChoice texts_but({"*.txt"}, {"secret*"}, PatternRules::Globs);
    EXPECT_TRUE(texts_but.takes("C:\\p\\a.txt"));
    EXPECT_FALSE(texts_but.takes("C:\\p\\secret.txt"));
    EXPECT_FALSE(texts_but.takes("C:\\p\\a.doc"));
    EXPECT_TRUE(texts_but.unmatched().empty());
}

} // namespace
