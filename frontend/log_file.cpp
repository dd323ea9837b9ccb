/*
 * Writes a log through one buffered stream, cuts and rereads it, and recovers saved names from its
 * lines. LogFile keeps at_end_ and size_ in step with the stream, so appending and reading may
 * alternate once create has succeeded. SavedNames pulls lines through next_line, asks
 * saved_name_of_log_line where a file's entry begins, and joins what a CR LF inside a name split
 * apart.
 */
#include "frontend/log_file.h"

#include <sys/stat.h>

#include <unistd.h>

#include <filesystem>
#include <utility>

#include "frontend/log_writer.h"

namespace frontend {

std::optional<std::string> saved_name_of_log_line(const std::string& line) {
    // The columns have one fixed width, so a default SavedFile is enough to measure it: 2 + 56 + 1
    // puts the name at index 59. A line of 59 bytes or fewer holds no name.
    static const size_t name_column = 2 + log_file_columns(SavedFile{}).size() + 1;
    if (line.size() <= name_column || line.compare(0, 2, "  ") != 0) return std::nullopt;
    return line.substr(name_column);
}

bool read_until(std::FILE* file, char delimiter, std::string& text) {
    text.clear();
    // A stream is read by one thread: taking its lock for every character would cost more than
    // the character.
    for (int c = getc_unlocked(file); c != EOF; c = getc_unlocked(file)) {
        if (c == delimiter) return true;
        text += static_cast<char>(c);
    }
    return false;
}

bool read_log_line(std::FILE* file, std::string& line) {
    line.clear();
    for (std::string piece;;) {
        const bool ended = read_until(file, '\n', piece);
        line += piece;
        if (!ended) return !line.empty();
        // Only a CR before the line feed ends the line; otherwise the line feed was part of the
        // text and goes back in: "a\nb\r\n" yields "a\nb".
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
            return true;
        }
        line += '\n';
    }
}

bool LogFile::create(const std::string& path) {
    close();
    path_ = path;
    file_ = std::fopen(path.c_str(), "w+b");
    at_end_ = true;
    size_ = 0;
    return file_ != nullptr;
}

bool LogFile::append(const std::string& text) {
    // Seeking a stream to its end reads the last block back; after a write it is there already.
    if (!at_end_ && std::fseek(file_, 0, SEEK_END) != 0) return false;
    at_end_ = true;
    const size_t written = std::fwrite(text.data(), 1, text.size(), file_);
    size_ += static_cast<long>(written);
    return written == text.size();
}

bool LogFile::truncate(long bytes) {
    at_end_ = false;
    // Buffered bytes must reach the file before the cut, or they would be written after it. The
    // stream's position does not follow the cut, so the next append has to seek.
    if (std::fflush(file_) != 0 || ::ftruncate(::fileno(file_), bytes) != 0) return false;
    size_ = bytes;
    return true;
}

bool LogFile::flush() {
    return std::fflush(file_) == 0;
}

bool LogFile::stamp(std::time_t when) {
    // Text still buffered would change the time again once written, so call flush before this.
    const timespec times[2] = {{0, UTIME_OMIT}, {when, 0}};
    return ::futimens(::fileno(file_), times) == 0;
}

void LogFile::rewind() {
    at_end_ = false;
    std::rewind(file_);
}

bool LogFile::next_line(std::string& line) {
    return read_log_line(file_, line);
}

void LogFile::close() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
}

void LogFile::remove() {
    close();
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove(path_, ec);
}

bool SavedNames::next(std::string& name) {
    const auto take = [&] {
        name = std::move(*pending_);
        // A moved-from optional still holds a value; without the reset the same name would come
        // again.
        pending_.reset();
        return true;
    };
    for (std::string line; log_.next_line(line);) {
        std::optional<std::string> begun;
        if (!broken_.empty()) {
            broken_ += "\r\n" + line;
            begun = saved_name_of_log_line(broken_);
            if (!begun && ++pieces_ < MostPiecesOfALogLine) continue;
            broken_.clear();
            pieces_ = 0;
            if (!begun) continue;
        } else if (!(begun = saved_name_of_log_line(line))) {
            const bool of_a_kind = line.empty() || line.starts_with("C ") ||
                                   line.starts_with("V ") || line.starts_with("E ");
            if (of_a_kind) {
                if (pending_) return take();
            } else if (line.starts_with("  ")) {
                broken_ = line;
                pieces_ = 1;
            } else if (pending_) {
                *pending_ += "\r\n" + line;
            }
            continue;
        }
        // A file's line begins: the name before it is whole.
        std::optional<std::string> whole = std::exchange(pending_, std::move(begun));
        // The first file line has no name before it, so the loop reads on.
        if (whole) {
            name = std::move(*whole);
            return true;
        }
    }
    return pending_ && take();
}

} // namespace frontend
