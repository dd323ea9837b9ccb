// The questions and disk requests of both programs on a terminal, answered as a user answers
// them: single keys, y/n/a/N, Ctrl-D, Ctrl-C.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/texts.h"
#include "tests/frontend/program_fixture.h"

namespace {

namespace fs = std::filesystem;
using qvtest::program_path;
using qvtest::Programs;
using qvtest::PromptAnswer;
using qvtest::run_interactive;

// What the programs ask beside the system's own texts.
const std::string kOverwriteQuestion = std::string(texts::OverwriteFilePrompt) + "[y]es, [n]o, [a]ll, [N]one: ";
constexpr int Cancelled = 3;

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

class Prompts : public Programs {
protected:
    std::vector<std::string> interactive(const char* program, std::vector<std::string> extra, bool drive = true) {
        std::vector<std::string> argv{program_path(program)};
        if (drive) argv.insert(argv.end(), {"-d", "A"});
        argv.insert(argv.end(), {"-t", "720K", "--disks", disks()});
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }
};

// An existing file is asked about with y, n, a (this and all after) or N (none after); an
// answer for all is not asked again.
TEST_F(Prompts, OverwriteQuestionTakesYesNoAllNone) {
    const std::vector<std::string> names{"a.txt", "b.txt", "c.txt"};
    for (const auto& name : names) write_file(source() / name, "new " + name);
    ASSERT_EQ(backup({source().string()}).exit_status, 0);
    const struct {
        const char* what;
        std::vector<std::string> answers;
        const char* replaced;  // per file: + replaced, - kept
        int exit_status;
    } cases[] = {
        {"yes, no, yes", {"y", "n", "Y"}, "+-+", 1},
        {"all", {"a"}, "+++", 0},
        {"no, then none", {"n", "N"}, "---", 1},
        {"yes, then none", {"y", "N"}, "+--", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& name : names) write_file(restored_of(source() / name), "old");
        std::vector<PromptAnswer> script;
        for (const auto& answer : c.answers) script.push_back({kOverwriteQuestion, answer});
        const auto r = run_interactive(interactive("restore", {"--to", target().string()}), script, 30);
        EXPECT_EQ(r.exit_status, c.exit_status) << r.output;
        EXPECT_EQ(count_of(r.output, kOverwriteQuestion), c.answers.size()) << r.output;
        for (size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(read_file(restored_of(source() / names[i])), c.replaced[i] == '+' ? "new " + names[i] : "old")
                << names[i];
    }
}

}  // namespace
