#pragma once
// What both programs share around the engine: the machine they run on, the options every
// run takes, password sources, host and DOS paths, and the report of an engine error.
#include <memory>
#include <optional>
#include <string>

#include "frontend/console.h"
#include "frontend/interruption.h"
#include "platform/machine.h"
#include "platform/media/medium.h"

namespace frontend {

// Exit statuses of both programs.
enum class ExitStatus : int { Done = 0, SomeFailed = 1, Usage = 2, Cancelled = 3 };

// Engine disk type codes and their names on the command line.
std::optional<media::DiskType> disk_type_of_name(const std::string& name);
const char* name_of_disk_type(media::DiskType type);
pc::DriveType drive_type_of(media::DiskType type);

// The emulated PC for one run, made current for its lifetime, and the run's private folder.
class Session {
  public:
    Session();
    ~Session();
    pc::Machine& machine() { return *machine_; }
    // Makes the run's private folder (mode 0700) in the --temp-dir folder, else in the host's
    // temporary folder, and gives it to the engine for its state file. Every scratch file of
    // the run belongs there; the folder goes with the session, or with the program on any way
    // out. An error message when it cannot be made.
    std::optional<std::string> make_private_folder(const std::string& temp_dir_option);
    // The host path of that folder; empty before it is made.
    std::string private_folder() const {
        return private_folder_ ? private_folder_->path() : std::string();
    }

  private:
    std::unique_ptr<pc::Machine> machine_;
    std::optional<RemovedUnlessKept> private_folder_;
};

// The password a run uses: from a file (first line), else the environment variable
// QUORVEX_PASSWORD, else nothing. An error message when the file cannot be read.
struct PasswordSource {
    std::optional<std::string> password;
    std::optional<std::string> failure;
};
PasswordSource password_from(const std::string& password_file);
// What a user is to know about a password: one longer than the 14 characters that count, and
// one given to a backup without --encrypt, which guards the restore but leaves the files
// unenciphered.
enum class PasswordUse { Encipher, GuardOnly, Restore };
void warn_about_password(Console& console, const std::string& password, PasswordUse use);

// "/home/u/a.txt" as DOS sees it: "C:\home\u\a.txt" (C: is the host root).
std::string dos_path_of(const std::string& absolute_host_path);
// The other way: "C:\home\u\a.txt" as the host path "/home/u/a.txt".
std::string host_path_of_dos(const std::string& dos_path);

// The drive (0 = A:) and disk type of a run: from the options, else asked (drive) or
// detected (type). Nothing, after a message, when the type cannot be known.
struct DriveChoice {
    int drive = 0;
    media::DiskType type = media::DiskType::Mb144;
};
std::optional<DriveChoice> choose_drive(Session& session, Console& console,
                                        const std::string& drive_option,
                                        const std::string& type_option, const char* prompt);
// Why the disk pattern or disk type of the command line cannot be used, if so.
std::optional<std::string> check_common_options(const std::string& disk_pattern,
                                                const std::string& disk_type);

// "1 file", "2 files": a count with its noun, in the plural where it takes one.
std::string counted(size_t count, const std::string& noun);

// The system's text for the engine's last error, the host's own reason beside it when a
// host file call failed, and the report line.
std::string engine_error_text();
// The system's line for a file that failed: "File not found (NAME).", "Error opening NAME."
// while it was being opened, else "Error reading NAME.".
enum class FileStage { Opening, Reading };
std::string file_error_line(const std::string& name, FileStage stage);

} // namespace frontend
