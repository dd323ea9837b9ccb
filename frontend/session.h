#pragma once
// What both programs share around the engine: the machine they run on, the options every
// run takes, password sources, host and DOS paths, and the report of an engine error.
#include <memory>
#include <optional>
#include <string>

#include "frontend/console.h"
#include "platform/machine.h"
#include "platform/medium.h"

namespace frontend {

// Exit statuses of both programs.
enum class ExitStatus : int { Done = 0, SomeFailed = 1, Usage = 2, Cancelled = 3 };

// Engine disk type codes and their names on the command line.
std::optional<media::DiskType> disk_type_of_name(const std::string& name);
const char* name_of_disk_type(media::DiskType type);
pc::DriveType drive_type_of(media::DiskType type);

// The emulated PC for one run, made current for its lifetime.
class Session {
public:
    Session();
    ~Session();
    pc::Machine& machine() { return *machine_; }

private:
    std::unique_ptr<pc::Machine> machine_;
};

// The password a run uses: from a file (first line), else the environment variable
// QUORVEX_PASSWORD, else nothing. An error message when the file cannot be read.
struct PasswordSource {
    std::optional<std::string> password;
    std::optional<std::string> failure;
};
PasswordSource password_from(const std::string& password_file);

// "/home/u/a.txt" as DOS sees it: "C:\home\u\a.txt" (C: is the host root).
std::string dos_path_of(const std::string& absolute_host_path);
// The host's temporary directory as a DOS directory ending in '\'.
std::string temporary_dos_directory();

// Why the disk pattern or disk type of the command line cannot be used, if so.
std::optional<std::string> check_common_options(const std::string& disk_pattern,
                                                const std::string& disk_type);

// The system's text for the engine's last error, with the report line.
std::string engine_error_text();

}  // namespace frontend
