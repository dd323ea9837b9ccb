#pragma once
// Where a run stands, as a user follows it. On a terminal: one line rewritten in place with
// the disk, how far the disk is, the files and bytes done of the whole run (of its totals, when
// they are known beforehand), the time left and the step under way. Without a terminal: a line
// per disk, and a line per file only when verbose. Quiet runs show none of it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "frontend/console.h"

namespace frontend {

enum class Verbosity { Quiet, Normal, Verbose };

class RunProgress {
  public:
    // Where the run's time is read: the steady clock, or a test's own.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    RunProgress(Console& console, Verbosity verbosity, Clock now = std::chrono::steady_clock::now);

    // Whether a line is rewritten on a terminal: only then are the totals worth counting.
    bool shows_totals() const { return live_; }
    bool quiet() const { return verbosity_ == Verbosity::Quiet; }
    // The files and bytes the whole run is to take.
    void expect(uint64_t files, uint64_t bytes);
    // Disk `number` was begun; `what` names its image or drive.
    void disk(int number, const std::string& what);
    // A file is begun; `line` says what is done to it ("Restoring /home/u/a.txt").
    void file(const std::string& line);
    // Where the run stands: files and bytes done, the part of the disk done (0-100) and the
    // step under way (empty: the file's line). The line is drawn again at most ten times a
    // second, and at once at a new disk, at a new file and at the end.
    enum class Redraw { WhenDue, Now };
    void at(uint64_t files_done, uint64_t bytes_done, int disk_percent,
            const std::string& step = "", Redraw redraw = Redraw::WhenDue);
    // The run's last state, before its summary.
    void finish(uint64_t files_done, uint64_t bytes_done) {
        at(files_done, bytes_done, disk_percent_, step_, Redraw::Now);
    }
    // The line as a terminal shows it now.
    std::string line() const;

  private:
    Console& console_;
    Verbosity verbosity_;
    bool live_;
    uint64_t total_files_ = 0, total_bytes_ = 0;
    bool totals_known_ = false;
    int disk_ = 0, disk_percent_ = 0;
    uint64_t files_done_ = 0, bytes_done_ = 0;
    std::string step_, file_line_;
    Clock now_;
    std::chrono::steady_clock::time_point started_ = now_();
    // The console's time at prompts when the run began: later waits are no work of the run's.
    std::chrono::steady_clock::duration waited_before_ = console_.waited();
    std::chrono::steady_clock::time_point drawn_{};
};

} // namespace frontend
