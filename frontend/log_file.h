#pragma once
// The backup log as a file on the host. Backup writes it as files are saved, cuts it back to
// where a volume began when that volume is written again, and reads its file lines back to
// reset archive bits; restore reads the same lines to name the files a damaged set lost.
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

namespace frontend {

// The stored name that a saved file's line lists ("  ", the columns, a space, the name), the
// line as read_log_line gives it; nothing for the other lines.
std::optional<std::string> saved_name_of_log_line(const std::string& line);

// A short name holds at most six CR LFs in its twelve columns, so a file's line read with
// read_log_line comes in at most this many pieces.
constexpr int MostPiecesOfALogLine = 7;

// Reads one line, without its CR LF. The log's lines end in that pair, so a name that holds a
// bare line feed (or carriage return) stays whole; at the end of the file a line may end
// without it. False at the end of the file with nothing read.
bool read_log_line(std::FILE* file, std::string& line);
// Reads the text up to the next `delimiter` into `text`, without it. False at the end of the
// file: `text` then holds what stood after the last delimiter.
bool read_until(std::FILE* file, char delimiter, std::string& text);

class LogFile {
  public:
    LogFile() = default;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    ~LogFile() { close(); }

    // Makes the file at path empty and opens it; false when it cannot be made.
    bool create(const std::string& path);
    const std::string& path() const { return path_; }

    // Adds text at the end. Each of these is false when the file could not be written.
    bool append(const std::string& text);
    // Cuts the file to its first `bytes` bytes.
    bool truncate(long bytes);
    bool flush();
    // Gives the file the modification time `when` (its access time stays).
    bool stamp(std::time_t when);
    // Bytes the file holds, counted as they are written: asking the stream would cost a call
    // of the host for every file saved.
    long size() const { return size_; }

    // Reads the file's lines from its start, one per call; false after the last.
    void rewind();
    bool next_line(std::string& line);

    // Closes the file and removes it.
    void remove();

  private:
    void close();

    std::FILE* file_ = nullptr;
    bool at_end_ = false; // the stream stands at the file's end, where lines are added
    long size_ = 0;
    std::string path_;
};

// The stored names of a log's saved files, in order, from where the log stands: a name with a
// CR LF in it runs on over the lines after its own, and a short name with one cuts its file's
// line in the columns.
class SavedNames {
  public:
    explicit SavedNames(LogFile& log) : log_(log) {}
    // The next name; false after the last.
    bool next(std::string& name);

  private:
    LogFile& log_;
    std::optional<std::string> pending_; // the name being read, whole once another line kind
    std::string broken_;                 // the pieces of a line cut in its columns so far
    int pieces_ = 0;
};

} // namespace frontend
