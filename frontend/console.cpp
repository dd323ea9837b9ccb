#include "frontend/console.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <iostream>

#include "frontend/interruption.h"

namespace frontend {

std::string shown(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const auto octal = [&](unsigned char c) {
        const char digits[] = {'\\', static_cast<char>('0' + (c >> 6)),
                               static_cast<char>('0' + ((c >> 3) & 7)),
                               static_cast<char>('0' + (c & 7))};
        out.append(digits, sizeof digits);
    };
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        static const char named[] = "abtnvfr";
        if (c >= '\a' && c <= '\r') {
            out += '\\';
            out += named[c - '\a'];
            ++i;
            continue;
        }
        // A whole UTF-8 sequence of a printable character passes as it is.
        const size_t length = c >= 0xC2 && c <= 0xDF   ? 2
                              : c >= 0xE0 && c <= 0xEF ? 3
                              : c >= 0xF0 && c <= 0xF4 ? 4
                                                       : 0;
        bool whole = length != 0 && i + length <= text.size();
        for (size_t k = 1; whole && k < length; ++k)
            whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (whole && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0)
            whole = false; // C1 controls
        if (whole) {
            out.append(text, i, length);
            i += length;
            continue;
        }
        octal(c);
        ++i;
    }
    return out;
}

Console::Console(std::string program, Interaction interaction)
    : program_(std::move(program)),
      interactive_(interaction == Interaction::Ask && ::isatty(STDIN_FILENO) != 0),
      progress_in_place_(::isatty(STDOUT_FILENO) != 0) {}

void Console::say(const std::string& line) {
    end_progress();
    std::cout << shown(line) << '\n' << std::flush;
}

void Console::complain(const std::string& what) {
    end_progress();
    std::cerr << program_ << ": " << shown(what) << '\n' << std::flush;
}

void Console::complain_about(const std::string& object, const std::vector<std::string>& lines) {
    end_progress();
    std::cerr << program_ << ": " << shown(object) << ':';
    for (const auto& line : lines)
        std::cerr << (&line == &lines.front() ? " " : "\n") << shown(line);
    std::cerr << '\n' << std::flush;
}

void Console::progress(const std::string& line) {
    if (progress_in_place_) {
        winsize size{};
        const bool known = ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1;
        const std::string text = shown(line);
        std::cout << '\r' << (known ? text.substr(0, size.ws_col - 1u) : text) << "\033[K"
                  << std::flush;
        progress_open_ = true;
    } else {
        // Flushed, so that whoever reads the output sees where the run stands.
        std::cout << shown(line) << '\n' << std::flush;
    }
}

void Console::end_progress() {
    if (!progress_open_) return;
    std::cout << '\n' << std::flush;
    progress_open_ = false;
}

namespace {

// Waits until standard input can be read. A cancel requested meanwhile ends the wait with
// RunCancelled, also when the signal came just before the wait began.
void wait_for_input() {
    pollfd waits[] = {{STDIN_FILENO, POLLIN, 0}, {cancel_wake_descriptor(), POLLIN, 0}};
    const nfds_t count = waits[1].fd >= 0 ? 2 : 1;
    for (;;) {
        stop_if_cancel_requested();
        const int ready = ::poll(waits, count, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || waits[0].revents != 0)
            return; // input, its end, or an error the read reports
    }
}

// A terminal mode for as long as this lives, the terminal as it was on every way out (a
// cancel's unwinding included). Echo off hides a password; single keys (no line editing, no
// echo) let any key answer at once, and drop the keys typed before the question and the rest
// of what the answering key sent (an arrow's sequence, the Enter after it). Ctrl-C still
// raises its signal in both.
enum class Mode { EchoOff, SingleKeys };
class TerminalMode {
  public:
    explicit TerminalMode(Mode mode)
        : when_(mode == Mode::SingleKeys ? TCSAFLUSH : TCSANOW),
          have_terminal_(::tcgetattr(STDIN_FILENO, &saved_) == 0) {
        if (!have_terminal_) return;
        termios changed = saved_;
        changed.c_lflag &= static_cast<tcflag_t>(~ECHO);
        if (mode == Mode::SingleKeys) {
            changed.c_lflag &= static_cast<tcflag_t>(~ICANON);
            changed.c_cc[VMIN] = 1;
            changed.c_cc[VTIME] = 0;
        }
        ::tcsetattr(STDIN_FILENO, when_, &changed);
    }
    ~TerminalMode() {
        if (have_terminal_) ::tcsetattr(STDIN_FILENO, when_, &saved_);
    }
    TerminalMode(const TerminalMode&) = delete;
    TerminalMode& operator=(const TerminalMode&) = delete;

  private:
    termios saved_{};
    int when_;
    bool have_terminal_;
};

// The end-of-file character a terminal sends when it no longer reads lines (Ctrl-D).
constexpr char EndOfTransmission = 0x04;

} // namespace

// Reads standard input a byte at a time: nothing is read ahead past the line, and a wait can
// be ended by a cancel.
std::optional<std::string> Console::read_line() {
    std::string line;
    for (;;) {
        wait_for_input();
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return line.empty() ? std::nullopt : std::optional(line);
        if (c == '\n') return line;
        line += c;
    }
}

Answer Console::ask(const std::string& question, Answer safe_answer) {
    end_progress();
    std::cout << shown(question) << std::flush;
    if (!interactive_) {
        std::cout << (safe_answer == Answer::Yes ? "Y" : "N") << '\n' << std::flush;
        return safe_answer;
    }
    for (;;) {
        const auto line = read_line();
        if (!line) return safe_answer;
        const char c =
            line->empty() ? '\0'
                          : static_cast<char>(std::toupper(static_cast<unsigned char>((*line)[0])));
        if (c == 'Y') return Answer::Yes;
        if (c == 'N') return Answer::No;
        std::cout << shown(question) << std::flush;
    }
}

EachAnswer Console::ask_each(const std::string& question, Answer safe_answer) {
    end_progress();
    const std::string asked = question + "[y]es, [n]o, [a]ll, [N]one: ";
    const EachAnswer safe = safe_answer == Answer::Yes ? EachAnswer::Yes : EachAnswer::No;
    std::cout << shown(asked) << std::flush;
    if (!interactive_) {
        std::cout << (safe == EachAnswer::Yes ? "y" : "n") << '\n' << std::flush;
        return safe;
    }
    for (;;) {
        const auto line = read_line();
        if (!line) return safe;
        // As unzip takes them: the capital N is "none", every other letter in either case.
        const char c = line->empty() ? '\0' : (*line)[0];
        if (c == 'y' || c == 'Y') return EachAnswer::Yes;
        if (c == 'n') return EachAnswer::No;
        if (c == 'a' || c == 'A') return EachAnswer::All;
        if (c == 'N') return EachAnswer::None;
        std::cout << shown(asked) << std::flush;
    }
}

bool Console::wait_for_key(const std::string& prompt) {
    end_progress();
    if (!interactive_) {
        std::cout << shown(prompt) << '\n' << std::flush;
        return false;
    }
    const TerminalMode keys(Mode::SingleKeys);
    std::cout << shown(prompt) << std::flush;
    struct EndLine {
        ~EndLine() { std::cout << '\n' << std::flush; }
    } end_line;
    for (;;) {
        wait_for_input();
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        return n == 1 && c != EndOfTransmission;
    }
}

std::optional<char> Console::ask_drive(const std::string& prompt) {
    if (!interactive_) return std::nullopt;
    for (;;) {
        std::cout << shown(prompt) << ' ' << std::flush;
        const auto line = read_line();
        if (!line) {
            std::cout << '\n' << std::flush;
            throw RunCancelled();
        }
        if (line->empty()) continue;
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>((*line)[0])));
        if (c == 'A' || c == 'B') return c;
    }
}

std::optional<std::string> Console::read_secret(const std::string& prompt) {
    if (::isatty(STDIN_FILENO) == 0) return std::nullopt;
    // Echo goes off before the prompt shows, so that nothing typed at once is echoed.
    const TerminalMode quiet(Mode::EchoOff);
    std::cerr << shown(prompt) << std::flush;
    // The answer's newline is not echoed: what follows, a cancel included, begins a new line.
    struct EndLine {
        ~EndLine() { std::cerr << '\n'; }
    } end_line;
    return read_line();
}

} // namespace frontend
