/*
 * Turns the counts a run reports into what the console shows. The other methods store the latest
 * state, and at() is the one place that draws the live line, which line() builds from the stored
 * fields and the clock. disk(), file() and the header's finish() all go through at() with a forced
 * redraw, so a new disk or file shows at once. When no live line is kept, disk() and, in verbose
 * runs, file() print plain lines instead.
 */
#include "frontend/progress.h"

#include <cstdio>
#include <utility>

namespace frontend {
namespace {

constexpr auto RedrawInterval = std::chrono::milliseconds(100);
// Before this much of the run has passed, a rate says little about the time left.
constexpr auto FirstEstimate = std::chrono::seconds(2);

// "512 B", "3.4 MB": bytes as a person reads them.
std::string amount(uint64_t bytes) {
    char text[32];
    if (bytes < 1000)
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    else if (bytes < 1000000)
        std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / 1e3);
    else
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// "0:42", "1:05:00".
std::string duration(long long seconds) {
    // For 3725 seconds this gives 3725 / 3600 = 1, 3725 / 60 % 60 = 2 and 3725 % 60 = 5, so
    // "1:02:05".
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
                      seconds % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", seconds / 60, seconds % 60);
    return text;
}

} // namespace

// started_ and waited_before_ are set by initialisers in the class that use now_ and console_.
// Members are initialised in the order they are declared, so both must stay declared after the
// ones they read.
RunProgress::RunProgress(Console& console, Verbosity verbosity, Clock now)
    : console_(console), verbosity_(verbosity),
      live_(console.progress_in_place() && verbosity != Verbosity::Quiet), now_(std::move(now)) {}

void RunProgress::expect(uint64_t files, uint64_t bytes) {
    total_files_ = files;
    total_bytes_ = bytes;
    totals_known_ = true;
}

void RunProgress::disk(int number, const std::string& what) {
    disk_ = number;
    disk_percent_ = 0;
    if (quiet()) return;
    if (live_) {
        // The last disk's step is over: the file's line stands until this disk's first step.
        at(files_done_, bytes_done_, 0, "", Redraw::Now);
        return;
    }
    console_.progress("Disk " + std::to_string(number) + ": " + what);
}

void RunProgress::file(const std::string& line) {
    file_line_ = line;
    if (live_) {
        at(files_done_, bytes_done_, disk_percent_, step_, Redraw::Now);
        return;
    }
    if (verbosity_ == Verbosity::Verbose) console_.progress(line);
}

void RunProgress::at(uint64_t files_done, uint64_t bytes_done, int disk_percent,
                     const std::string& step, Redraw redraw) {
    // The state is stored before the early returns, so an update that is not drawn still shows in
    // the next line drawn.
    files_done_ = files_done;
    bytes_done_ = bytes_done;
    disk_percent_ = disk_percent;
    step_ = step;
    if (!live_) return;
    const auto now = now_();
    if (redraw == Redraw::WhenDue && now - drawn_ < RedrawInterval) return;
    drawn_ = now;
    console_.progress(line());
}

std::string RunProgress::line() const {
    std::string text =
        "Disk " + std::to_string(disk_) + " " + std::to_string(disk_percent_) + "%  ";
    if (totals_known_) {
        text += std::to_string(files_done_) + "/" + std::to_string(total_files_) + " files  " +
                amount(bytes_done_) + " of " + amount(total_bytes_);
        // Only the run's work counts: time spent waiting for the user says nothing of its rate.
        const auto elapsed = now_() - started_ - (console_.waited() - waited_before_);
        // The bounds on bytes_done_ keep the division below from dividing by zero and the unsigned
        // subtraction from wrapping round.
        if (elapsed >= FirstEstimate && bytes_done_ > 0 && bytes_done_ <= total_bytes_) {
            const double seconds = std::chrono::duration<double>(elapsed).count();
            // 10 seconds for 20 of 50 MB leaves 10 * 30 / 20 = 15 seconds.
            const double left = seconds * static_cast<double>(total_bytes_ - bytes_done_) /
                                static_cast<double>(bytes_done_);
            text += "  " + duration(static_cast<long long>(left + 0.5)) + " left";
        }
    } else {
        text += std::to_string(files_done_) + " files  " + amount(bytes_done_);
    }
    const std::string& step = step_.empty() ? file_line_ : step_;
    if (!step.empty()) text += "  " + step;
    return text;
}

} // namespace frontend
