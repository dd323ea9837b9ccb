#include "frontend/console.h"

#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <iostream>

namespace frontend {

Console::Console(std::string program, Interaction interaction)
    : program_(std::move(program)),
      interactive_(interaction == Interaction::Ask && ::isatty(STDIN_FILENO) != 0),
      progress_in_place_(::isatty(STDOUT_FILENO) != 0) {}

void Console::say(const std::string& line) {
    end_progress();
    std::cout << line << '\n' << std::flush;
}

void Console::complain(const std::string& what) {
    end_progress();
    std::cerr << program_ << ": " << what << '\n' << std::flush;
}

void Console::progress(const std::string& line) {
    if (progress_in_place_) {
        std::cout << '\r' << line << "\033[K" << std::flush;
        progress_open_ = true;
    } else {
        std::cout << line << '\n';
    }
}

void Console::end_progress() {
    if (!progress_open_) return;
    std::cout << '\n' << std::flush;
    progress_open_ = false;
}

std::optional<std::string> Console::read_line() {
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    return line;
}

Answer Console::ask(const std::string& question, Answer safe_answer) {
    end_progress();
    std::cout << question << std::flush;
    if (!interactive_) {
        std::cout << (safe_answer == Answer::Yes ? "Y" : "N") << '\n' << std::flush;
        return safe_answer;
    }
    for (;;) {
        const auto line = read_line();
        if (!line) return safe_answer;
        const char c = line->empty() ? '\0' : static_cast<char>(std::toupper(
                                                   static_cast<unsigned char>((*line)[0])));
        if (c == 'Y') return Answer::Yes;
        if (c == 'N') return Answer::No;
        std::cout << question << std::flush;
    }
}

bool Console::wait_for_key(const std::string& prompt) {
    end_progress();
    std::cout << prompt << std::flush;
    if (!interactive_) {
        std::cout << '\n' << std::flush;
        return false;
    }
    return read_line().has_value();
}

std::optional<char> Console::ask_drive(const std::string& prompt) {
    if (!interactive_) return std::nullopt;
    for (;;) {
        std::cout << prompt << ' ' << std::flush;
        const auto line = read_line();
        if (!line) return std::nullopt;
        if (line->empty()) continue;
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>((*line)[0])));
        if (c == 'A' || c == 'B') return c;
    }
}

std::optional<std::string> Console::read_secret(const std::string& prompt) {
    if (::isatty(STDIN_FILENO) == 0) return std::nullopt;
    std::cerr << prompt << std::flush;
    termios saved{};
    const bool have_terminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (have_terminal) {
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    auto line = read_line();
    if (have_terminal) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::cerr << '\n';
    return line;
}

}  // namespace frontend
