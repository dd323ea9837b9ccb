/*
 * Carries out the steps around an engine run that both programs share: it provides the emulated
 * machine, turns options into a drive, disk type, password and private folder, converts paths
 * between host and DOS, and words the engine's last error. A Session comes first, because its
 * constructor makes the machine current and its destructor closes the engine before withdrawing
 * that machine. choose_drive either sets the drive type on the session's machine or asks the
 * engine for it. The two error functions read the engine's last error, so they belong directly
 * after the call that failed.
 */
#include "frontend/session.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "engine/core/kt_api.h"
#include "frontend/disk_set.h"
#include "frontend/file_walk.h"
#include "frontend/texts.h"
#include "platform/dos/dos.h"

// The programs' disk types are the engine's disk type codes.
static_assert(static_cast<int16_t>(media::DiskType::Kb360) == KtDisk360K);
static_assert(static_cast<int16_t>(media::DiskType::Mb12) == KtDisk1200K);
static_assert(static_cast<int16_t>(media::DiskType::Kb720) == KtDisk720K);
static_assert(static_cast<int16_t>(media::DiskType::Mb144) == KtDisk1440K);
static_assert(static_cast<int16_t>(media::DiskType::Mb288) == KtDisk2880K);

namespace frontend {

namespace {
// One row ties a command-line name to both type enumerations, so the three lookups below cannot
// disagree. The names are also spelled out in the message of check_common_options.
struct TypeName {
    const char* name;
    media::DiskType type;
    pc::DriveType drive;
};
constexpr TypeName kTypes[] = {
    {"360K", media::DiskType::Kb360, pc::DriveType::Kb360},
    {"1.2M", media::DiskType::Mb12, pc::DriveType::Mb12},
    {"720K", media::DiskType::Kb720, pc::DriveType::Kb720},
    {"1.44M", media::DiskType::Mb144, pc::DriveType::Mb144},
    {"2.88M", media::DiskType::Mb288, pc::DriveType::Mb288},
};
} // namespace

std::optional<media::DiskType> disk_type_of_name(const std::string& name) {
    std::string upper;
    for (char c : name)
        upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A single B goes, so "1.44mb" becomes "1.44MB" and then "1.44M", as the table spells it. An
    // empty name matches no row, which choose_drive relies on to turn to detection.
    if (!upper.empty() && upper.back() == 'B') upper.pop_back(); // "1.44MB", "720KB"
    for (const auto& t : kTypes)
        if (upper == t.name) return t.type;
    return std::nullopt;
}

const char* name_of_disk_type(media::DiskType type) {
    // The pointer returned is to a string literal and needs no freeing. A type without a row gives
    // "?", which disk_type_of_name does not accept back.
    for (const auto& t : kTypes)
        if (t.type == type) return t.name;
    return "?";
}

pc::DriveType drive_type_of(media::DiskType type) {
    for (const auto& t : kTypes)
        if (t.type == type) return t.drive;
    return pc::DriveType::Mb144;
}

Session::Session() : machine_(std::make_unique<pc::Machine>()) {
    machine_->request_logging = pc::Machine::RequestLogging::Off;
    // The current machine is a plain pointer; ownership stays with machine_.
    pc::set_current(machine_.get());
}

Session::~Session() {
    // The engine closes while its machine is still current, and the pointer is cleared before
    // machine_ is destroyed. Members go in reverse order after this body, so the private folder's
    // holder goes before the machine.
    KT_DEINIT();
    pc::set_current(nullptr);
}

PasswordSource password_from(const std::string& password_file) {
    // A named file decides alone: if it cannot be read, the environment is not tried. An empty
    // first line gives an empty password, which is not the same as none.
    if (!password_file.empty()) {
        std::ifstream in(password_file);
        if (!in) return {std::nullopt, "cannot read password file '" + password_file + "'"};
        std::string line;
        std::getline(in, line);
        // getline drops the LF but leaves the CR of a file with CR LF line ends.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return {line, std::nullopt};
    }
    // A variable that is set but empty counts as not set.
    if (const char* env = std::getenv("QUORVEX_PASSWORD"); env != nullptr && *env != '\0')
        return {std::string(env), std::nullopt};
    return {};
}

void warn_about_password(Console& console, const std::string& password, PasswordUse use) {
    constexpr size_t CountedCharacters = 14;
    if (use == PasswordUse::GuardOnly)
        console.complain("warning: without --encrypt the files are stored unenciphered; the "
                         "password only guards the restore");
    // Bytes are counted: 14 pass silently, 15 draw the warning. Both warnings can come from one
    // call.
    if (password.size() > CountedCharacters)
        console.complain(
            "warning: the password is longer than 14 characters; only its first 14 count");
}

std::string dos_path_of(const std::string& absolute_host_path) {
    std::string dos = "C:";
    // The path must be absolute: "a.txt" would become "C:a.txt", which DOS takes as relative to
    // the drive's current folder.
    for (char c : absolute_host_path)
        dos += c == '/' ? '\\' : c;
    if (dos == "C:") dos += '\\';
    return dos;
}

std::string host_path_of_dos(const std::string& dos_path) {
    std::string host;
    // Only an upper-case "C:" is removed; another drive's prefix stays in the result. "C:" alone
    // leaves nothing and so becomes the root.
    for (char c : dos_path.substr(dos_path.compare(0, 2, "C:") == 0 ? 2 : 0))
        host += c == '\\' ? '/' : c;
    return host.empty() ? "/" : host;
}

std::optional<DriveChoice> choose_drive(Session& session, Console& console,
                                        const std::string& drive_option,
                                        const std::string& type_option, const char* prompt) {
    char letter = 'A';
    // Only the first character counts, so "b:" gives B and drive 1. If no answer comes to the
    // question either, the letter stays A.
    if (!drive_option.empty())
        letter = static_cast<char>(std::toupper(static_cast<unsigned char>(drive_option[0])));
    else if (auto asked = console.ask_drive(prompt))
        letter = *asked;
    DriveChoice choice;
    choice.drive = letter - 'A';
    if (const auto type = disk_type_of_name(type_option)) {
        choice.type = *type;
        // The emulated bay must match the type given, so "1.2M" for drive B: changes bays[1]
        // before the engine uses it.
        session.machine().bays[static_cast<size_t>(choice.drive)].type = drive_type_of(choice.type);
        return choice;
    }
    const int16_t detected = KTDRIVETYP(static_cast<int16_t>(choice.drive));
    // The range is tested before the cast below, which is valid because the assertions at the top
    // tie both sets of codes together.
    if (detected < 0 || detected >= KtDiskTypeCount) {
        console.complain("the type of drive " + std::string(1, letter) +
                         ": is not known; give --type");
        return std::nullopt;
    }
    choice.type = static_cast<media::DiskType>(detected);
    return choice;
}

std::optional<std::string> Session::make_private_folder(const std::string& temp_dir_option) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Only the lookup of the host's temporary folder can set ec; a folder from the option leaves
    // it clear.
    fs::path parent =
        temp_dir_option.empty() ? fs::temp_directory_path(ec) : fs::path(temp_dir_option);
    if (ec) parent = "/tmp";
    parent = host_absolute(parent.string());
    // Upper case only: the engine hands DOS the folder's name in upper case, and DOS then
    // finds exactly this folder, never another whose name differs only in case.
    constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    constexpr int Tries = 100;
    std::random_device random;
    // sizeof counts the closing zero: 37 bytes for 36 characters, so the highest index is 35.
    std::uniform_int_distribution<size_t> pick(0, sizeof Alphabet - 2);
    int error = 0;
    for (int attempt = 0; attempt < Tries; ++attempt) {
        std::string name = "QVRUN-";
        for (int i = 0; i < 6; ++i)
            name += Alphabet[pick(random)];
        const std::string folder = (parent / name).string();
        // mkdir fails on a name that already exists, so a folder made by someone else is not taken
        // over. EEXIST leads to a new name, up to 100 times; another error ends the loop at once.
        if (::mkdir(folder.c_str(), S_IRWXU) != 0) {
            error = errno;
            if (error == EEXIST) continue;
            break;
        }
        // Held before chmod is tried, so that the reset after the loop also covers a folder whose
        // rights could not be set.
        private_folder_.emplace(folder);
        // The umask may take more than the others' rights; the folder is the owner's alone.
        if (::chmod(folder.c_str(), S_IRWXU) != 0) {
            error = errno;
            break;
        }
        KTSETTEMPD(dos_path_of(folder).c_str());
        return std::nullopt;
    }
    // Reached after a failure or 100 taken names; private_folder() is then empty again, and error
    // holds the last reason.
    private_folder_.reset();
    return "cannot make a private folder in '" + parent.string() + "': " + std::strerror(error) +
           (temp_dir_option.empty() ? " (give --temp-dir)" : "");
}

std::optional<std::string> check_common_options(const std::string& disk_pattern,
                                                const std::string& disk_type) {
    if (auto problem = DiskSet::check_pattern(disk_pattern)) return problem;
    // An empty type is no problem, since choose_drive then detects it.
    if (!disk_type.empty() && !disk_type_of_name(disk_type))
        return "unknown disk type '" + disk_type + "' (360K, 1.2M, 720K, 1.44M, 2.88M)";
    return std::nullopt;
}

std::string counted(size_t count, const std::string& noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string engine_error_text() {
    const int error = KTERROR();
    // The cast keeps the number within 0 to 65535: -1 becomes 65535 instead of widening to a huge
    // unsigned value.
    const unsigned detail = static_cast<uint16_t>(KTDOSERROR());
    std::string text = texts::engine_error(error, detail);
    // These errors stand for a failed host file call, whose own reason is added.
    const KtError number = kt_LastError();
    const bool host_call = number == KtError::FileNotFound || number == KtError::AccessDenied ||
                           number == KtError::DosFile;
    // A DOS error that no host call gave (a floppy's sector unreadable) has no host reason.
    if (const int host = dos::host_error_behind(static_cast<dos::Error>(detail));
        host_call && host != 0)
        text += ": " + std::string(std::strerror(host));
    return text + " [" + texts::error_report(error, detail) + "]";
}

std::string file_error_line(const std::string& name, FileStage stage) {
    // A missing file is reported as such at either stage; the stage matters only for other errors.
    if (kt_LastError() == KtError::FileNotFound) return texts::file_not_found(name);
    return stage == FileStage::Opening ? texts::error_opening(name) : texts::error_reading(name);
}

} // namespace frontend
