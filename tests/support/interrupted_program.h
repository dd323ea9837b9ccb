#pragma once
// Runs a program as a user would and stops it part-way as a user would: once its output shows
// a given text, a signal is sent (or Ctrl-C typed on its terminal).
#include <csignal>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/program_runner.h"

namespace qvtest {

enum class Terminal { None, Pseudo };

// Typed on the terminal instead of sending a signal: the terminal itself raises SIGINT.
constexpr int TypeControlC = 0;

struct Interruption {
    std::string when_output_shows;
    int signal = SIGINT; // or TypeControlC (Terminal::Pseudo only)
    // Runs once the text shows, before the signal: the program is still running or waiting.
    std::function<void()> at_trigger;
};

struct InterruptedRun : ProgramResult {
    bool signal_sent = false;
    // Whether the terminal echoed and edited lines (as a shell leaves it) when the text
    // showed, and after the program ended.
    bool echo_at_trigger = false;
    bool echo_after = false;
};

// Runs argv with standard input from /dev/null (Terminal::None) or on a pseudo-terminal that
// this side keeps open, so its settings can be read after the program ended. `environment`
// sets variables of the program's environment and `unset` removes some.
InterruptedRun
run_interrupted(const std::vector<std::string>& argv, Terminal terminal,
                const Interruption& interruption,
                const std::vector<std::pair<std::string, std::string>>& environment = {},
                const std::vector<std::string>& unset = {}, int timeout_seconds = 60);

} // namespace qvtest
