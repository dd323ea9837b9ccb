/*
 * Copies a medium into a raw image file and puts the host's own tools to work on it. The checks
 * build a shell command line, run_tool() collects its output and exit code, and fsck_findings()
 * strips the expected lines from a report. Image paths are placed between single quotes, so they
 * must not contain one themselves.
 */
#include "tests/support/disk_image_tools.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace qvtest {

// Reads a track at a time, heads inside cylinders, which is the sector order of a raw image. It
// stops at the first unreadable track and leaves the file cut short there.
bool dump_medium(media::Medium& medium, const std::filesystem::path& path) {
    const media::Geometry geometry = medium.geometry();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        ADD_FAILURE() << "cannot create " << path;
        return false;
    }
    std::vector<uint8_t> track(geometry.track_bytes());
    for (uint16_t cylinder = 0; cylinder < geometry.cylinders; ++cylinder)
        for (uint8_t head = 0; head < geometry.heads; ++head) {
            const media::Transfer done = medium.read(static_cast<uint8_t>(cylinder), head, 1,
                                                     geometry.sectors, track.data());
            if (!done.ok()) {
                // The unary plus makes the uint8_t values print as numbers instead of characters.
                ADD_FAILURE() << "cannot read cylinder " << cylinder << " head " << +head
                              << ": status " << std::hex << +static_cast<uint8_t>(done.status);
                return false;
            }
            out.write(reinterpret_cast<const char*>(track.data()),
                      static_cast<std::streamsize>(track.size()));
        }
    return static_cast<bool>(out);
}

ToolRun run_tool(const std::string& command) {
    ToolRun run;
    // popen hands back standard output only, so standard error is joined to it in the shell.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return run;
    std::array<char, 4096> chunk{};
    size_t got = 0;
    while ((got = fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
        run.output.append(chunk.data(), got);
    // Reached after the pipe has been read to its end, so the tool is not cut off while still
    // writing.
    const int status = pclose(pipe);
    // A tool ended by a signal has no exit status and reports -1, as does one that could not be
    // started.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

ToolRun check_fat(const std::filesystem::path& image) {
    return run_tool("fsck.fat -n '" + image.string() + "'");
}

// How newer fsck.fat versions word the same notice: the label is in the root directory only.
static bool is_root_label_notice(const std::string& line) {
    const std::string start = "Volume label '";
    const std::string end =
        "' stored in root directory and label '' stored in boot sector and different.";
    // The length test comes first: it demands at least one character of label and keeps the
    // subtraction below from wrapping on short lines.
    return line.size() > start.size() + end.size() && line.compare(0, start.size(), start) == 0 &&
           line.compare(line.size() - end.size(), end.size(), end) == 0;
}

std::vector<std::string> fsck_findings(const ToolRun& run) {
    std::vector<std::string> findings;
    std::istringstream lines(run.output);
    std::string line;
    // The two repair lines are expected only directly after a label notice; anywhere else they
    // count as findings.
    bool after_label_notice = false;
    while (std::getline(lines, line)) {
        const bool expected =
            line.empty() || line.rfind("fsck.fat ", 0) == 0 ||
            line == "Leaving filesystem unchanged." || line.find(" files, ") != std::string::npos ||
            line == "Label '' stored in boot sector is not valid." || is_root_label_notice(line) ||
            (after_label_notice &&
             (line == "  Auto-removing label from boot sector." ||
              line == "  Auto-copying volume label from root directory to boot sector."));
        // Updated after the test above, which needs the state left by the previous line.
        after_label_notice =
            line == "Label '' stored in boot sector is not valid." || is_root_label_notice(line);
        if (!expected) findings.push_back(line);
    }
    // fsck.fat exits with 1 when it has found correctable errors, which the label notice alone may
    // cause, so the lines decide there. Other codes, such as the shell's 127 for a missing
    // command, become a finding.
    if (run.exit_code != 0 && run.exit_code != 1)
        findings.push_back("exit code " + std::to_string(run.exit_code));
    return findings;
}

ToolRun list_root(const std::filesystem::path& image) {
    // The variable turns off mtools' own plausibility checks of the disk, and "::" names the root
    // of the image given with -i.
    return run_tool("MTOOLS_SKIP_CHECK=1 mdir -i '" + image.string() + "' ::");
}

} // namespace qvtest
