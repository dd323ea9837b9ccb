#include "frontend/console.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <locale.h>

#include "frontend/interruption.h"

namespace frontend {

namespace {

// The host's reason for the first write to standard output that failed; 0 while all went out.
int g_output_error = 0;

// Everything the programs print passes here, flushed at once, so that whoever reads it sees
// where the run stands and a failure is known at the write that failed.
void write_to(std::FILE* stream, const std::string& text) {
    const bool written =
        std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
    if (!written && stream == stdout && g_output_error == 0) g_output_error = errno;
}
void out(const std::string& text) {
    write_to(stdout, text);
}
void err(const std::string& text) {
    write_to(stderr, text);
}

} // namespace

int finish_standard_output() {
    if (std::fflush(stdout) != 0 && g_output_error == 0) g_output_error = errno;
    if (std::ferror(stdout) != 0 && g_output_error == 0) g_output_error = EIO;
    // A file system may report a failed write only when the file is closed.
    if (::close(STDOUT_FILENO) != 0 && errno != EBADF && g_output_error == 0)
        g_output_error = errno;
    return g_output_error;
}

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
    out(shown(line) + '\n');
}

void Console::complain(const std::string& what) {
    end_progress();
    err(program_ + ": " + shown(what) + '\n');
}

void Console::complain_about(const std::string& object, const std::vector<std::string>& lines) {
    end_progress();
    std::string message = program_ + ": " + shown(object) + ':';
    for (const auto& line : lines)
        message += (&line == &lines.front() ? " " : "\n") + shown(line);
    err(message + '\n');
}

namespace {

// The columns a character takes on a terminal, as the C library's UTF-8 tables say; one where
// they cannot be had.
int columns_of(wchar_t character) {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (utf8 == locale_t{}) return 1;
    const locale_t previous = ::uselocale(utf8);
    const int columns = ::wcwidth(character);
    ::uselocale(previous);
    return columns < 0 ? 1 : columns;
}

} // namespace

std::string fitted_to_columns(const std::string& text, size_t columns) {
    size_t used = 0;
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t length = lead < 0x80    ? 1
                        : lead >= 0xF0 ? 4
                        : lead >= 0xE0 ? 3
                        : lead >= 0xC0 ? 2
                                       : 1;
        if (i + length > text.size()) length = text.size() - i;
        wchar_t character = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length; ++k)
            character = static_cast<wchar_t>((character << 6) |
                                             (static_cast<unsigned char>(text[i + k]) & 0x3F));
        const int width = lead < 0x80 ? 1 : columns_of(character);
        if (used + static_cast<size_t>(width) > columns) return text.substr(0, i);
        used += static_cast<size_t>(width);
        i += length;
    }
    return text;
}

void Console::progress(const std::string& line) {
    if (progress_in_place_) {
        winsize size{};
        const bool known = ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1;
        const std::string text = shown(line);
        // One column short of the width, so that the cursor never wraps to a new line.
        out('\r' + (known ? fitted_to_columns(text, size.ws_col - 1u) : text) + "\033[K");
        progress_open_ = true;
    } else {
        out(shown(line) + '\n');
    }
}

void Console::end_progress() {
    if (!progress_open_) return;
    out("\n");
    progress_open_ = false;
}

namespace {

// Waits until standard input can be read. A cancel requested meanwhile ends the wait with
// RunCancelled, also when the signal came just before the wait began. When the program went on
// after a stop, `show_again` shows the prompt again. The time it waited is added to `waited`.
bool wait_for_input(const std::function<void()>& show_again,
                    std::chrono::steady_clock::duration& waited, int timeout_ms = -1) {
    const auto began = std::chrono::steady_clock::now();
    struct Measured {
        std::chrono::steady_clock::time_point began;
        std::chrono::steady_clock::duration& waited;
        ~Measured() { waited += std::chrono::steady_clock::now() - began; }
    } measured{began, waited};
    pollfd waits[] = {{STDIN_FILENO, POLLIN, 0},
                      {resumed_descriptor(), POLLIN, 0},
                      {cancel_wake_descriptor(), POLLIN, 0}};
    const nfds_t count = waits[2].fd >= 0 ? 3 : 2;
    for (;;) {
        stop_if_cancel_requested();
        if (take_resumed() && show_again) show_again();
        const int ready = ::poll(waits, count, timeout_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return false;
        if (ready < 0 || waits[0].revents != 0)
            return true; // input, its end, or an error the read reports
    }
}

// A terminal mode for as long as this lives, the terminal as it was on every way out (a
// cancel's unwinding and a stop included). Echo off hides a password; single keys (no line
// editing, no echo) let any key answer at once, and drop the keys typed before the question and
// the rest of what the answering key sent (an arrow's sequence, the Enter after it). Ctrl-C
// still raises its signal in both.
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
        held_.emplace(saved_, changed);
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
    std::optional<HeldTerminal> held_;
};

// The end-of-file character a terminal sends when it no longer reads lines (Ctrl-D).
constexpr char EndOfTransmission = 0x04;

} // namespace

namespace {
// An answer as typed, without the blanks around it, in lower case: a line that is none of a
// question's answers is asked again, rather than taken by its first letter.
std::string answer_word(const std::string& line) {
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const size_t last = line.find_last_not_of(" \t\r");
    std::string word = line.substr(first, last - first + 1);
    for (char& c : word)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return word;
}
} // namespace

// Reads standard input a byte at a time: nothing is read ahead past the line, and a wait can
// be ended by a cancel.
std::optional<std::string> Console::read_line(const std::function<void()>& show_again) {
    std::string line;
    for (;;) {
        wait_for_input(show_again, waited_);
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
    out(shown(question));
    if (!interactive_) {
        out(safe_answer == Answer::Yes ? "Y\n" : "N\n");
        return safe_answer;
    }
    for (;;) {
        const auto line = read_line();
        if (!line) return safe_answer;
        const std::string word = answer_word(*line);
        if (word == "y" || word == "yes") return Answer::Yes;
        if (word == "n" || word == "no") return Answer::No;
        out(shown(question));
    }
}

EachAnswer Console::ask_each(const std::string& question, Answer safe_answer) {
    end_progress();
    const std::string asked = question + "[y]es, [n]o, [a]ll, [N]one: ";
    const EachAnswer safe = safe_answer == Answer::Yes ? EachAnswer::Yes : EachAnswer::No;
    out(shown(asked));
    if (!interactive_) {
        out(safe == EachAnswer::Yes ? "y\n" : "n\n");
        return safe;
    }
    for (;;) {
        const auto line = read_line();
        if (!line) return safe;
        // A capital N alone is "none"; every other answer is a letter or its word, in any case.
        if (answer_word(*line) == "n" && line->find('N') != std::string::npos)
            return EachAnswer::None;
        const std::string word = answer_word(*line);
        if (word == "y" || word == "yes") return EachAnswer::Yes;
        if (word == "n" || word == "no") return EachAnswer::No;
        if (word == "a" || word == "all") return EachAnswer::All;
        if (word == "none") return EachAnswer::None;
        out(shown(asked));
    }
}

bool Console::wait_for_key(const std::string& prompt, const std::function<bool()>& arrived) {
    end_progress();
    if (!interactive_) {
        out(shown(prompt) + '\n');
        return false;
    }
    const TerminalMode keys(Mode::SingleKeys);
    out(shown(prompt));
    struct EndLine {
        ~EndLine() { out("\n"); }
    } end_line;
    for (;;) {
        constexpr int ArrivalPollMs = 1000;
        if (!wait_for_input([&] { out(shown(prompt)); }, waited_, arrived ? ArrivalPollMs : -1)) {
            if (arrived()) return true;
            continue;
        }
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        return n == 1 && c != EndOfTransmission;
    }
}

std::optional<char> Console::ask_drive(const std::string& prompt) {
    if (!interactive_) return std::nullopt;
    for (;;) {
        out(shown(prompt) + ' ');
        const auto line = read_line();
        if (!line) {
            out("\n");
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
    err(shown(prompt));
    // The answer's newline is not echoed: what follows, a cancel included, begins a new line.
    struct EndLine {
        ~EndLine() { err("\n"); }
    } end_line;
    return read_line([&] { err(shown(prompt)); });
}

} // namespace frontend
