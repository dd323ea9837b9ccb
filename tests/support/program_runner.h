#pragma once
// Runs the backup and restore programs as a user would: without a terminal, or under a
// pseudo-terminal that answers prompts as they appear.
#include <string>
#include <utility>
#include <vector>

namespace qvtest {

struct ProgramResult {
    int exit_status = -1;
    std::string output; // standard output and standard error together
};

// In a forked child: becomes argv (argv[0] a path), or ends with 127.
[[noreturn]] void exec_program(const std::vector<std::string>& argv);

// Runs argv (argv[0] a path) with standard input from /dev/null.
ProgramResult run_program(const std::vector<std::string>& argv,
                          const std::vector<std::pair<std::string, std::string>>& environment = {});

// Runs argv as run_program does, in UTC, with the clock set to moment (a faketime time,
// "2024-01-02 03:04:05") when one is given.
ProgramResult run_program_at(std::vector<std::string> argv, const char* moment);

// Runs argv under a pseudo-terminal; whenever the output so far ends with a prompt of the
// script, its answer is typed (with a newline, or as keys alone) and the action, if any, runs
// first.
enum class Typed { Line, Keys };
struct PromptAnswer {
    std::string prompt;
    std::string answer;
    void (*before_answer)() = nullptr;
    Typed typed = Typed::Line;
};
// The answer that ends the input, as Ctrl-D on an empty line does.
inline constexpr const char* EndOfInput = "\x04";
ProgramResult run_interactive(const std::vector<std::string>& argv,
                              const std::vector<PromptAnswer>& script, int timeout_seconds = 60);

// How many times `part` stands in a program's output.
inline size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size()))
        ++count;
    return count;
}

#ifdef QV_BIN_DIR
// The built program of that name; QV_BIN_DIR is defined for each test binary.
inline std::string program_path(const std::string& name) {
    return std::string(QV_BIN_DIR) + "/" + name;
}
#endif

} // namespace qvtest
