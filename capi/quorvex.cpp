// The C entry point: typed values in and out of the callable table, and the host set-up of
// the machine the engine runs on.
#include "capi/quorvex.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/callable_table.h"
#include "platform/dos/dos_state.h"
#include "platform/machine.h"
#include "platform/media/medium.h"

namespace {

// Holds the message of the latest failure; a later success does not clear it, so it means
// something only right after a call returned -1.
std::string g_last_error;
// Owns the bytes that a qv_call result points at, since the local output value is gone once the
// call returns.
std::string g_result_text;
std::unique_ptr<pc::Machine> g_machine;

// Creates the one machine on first use and makes it current; later calls return the same one, so
// mounts and drive types persist between entry points.
pc::Machine& machine() {
    if (!g_machine) {
        g_machine = std::make_unique<pc::Machine>();
        g_machine->request_logging = pc::Machine::RequestLogging::Off;
        pc::set_current(g_machine.get());
    }
    return *g_machine;
}

int fail(std::string message) {
    // Replacing the string can invalidate a pointer that qv_last_error handed out earlier.
    g_last_error = std::move(message);
    return -1;
}

bool valid_drive(int drive) {
    return drive == 0 || drive == 1;
}

media::DiskType disk_type_of(pc::DriveType type) {
    switch (type) {
    case pc::DriveType::Kb360:
        return media::DiskType::Kb360;
    case pc::DriveType::Mb12:
        return media::DiskType::Mb12;
    case pc::DriveType::Kb720:
        return media::DiskType::Kb720;
    case pc::DriveType::Mb288:
        return media::DiskType::Mb288;
    // Types without a case of their own fall back to 1.44 MB.
    default:
        return media::DiskType::Mb144;
    }
}

binding::Value to_binding(const qv_value& v) {
    switch (v.type) {
    case QV_NUMBER:
        return binding::Value::of_number(v.number);
    case QV_LOGICAL:
        return binding::Value::of_logical(v.logical != 0);
    case QV_STRING:
        // The explicit length keeps embedded zero bytes, and a null text becomes an empty string.
        // The bytes are copied, so the engine works on its own string and not on the caller's
        // buffer.
        return binding::Value::of_text(v.text ? std::string(v.text, v.length) : std::string());
    case QV_DATE:
        return binding::Value::of_date(v.text ? std::string(v.text, v.length) : std::string());
    default:
        return binding::Value::nil();
    }
}

} // namespace

extern "C" int qv_call(const char* name, int argc, qv_value* argv, qv_value* result) {
    // This failure records no message, so qv_last_error still gives the older one.
    if (name == nullptr || !binding::has_function(name)) return -1;
    // Called only for its effect: a current machine must exist before the function runs.
    machine();
    std::vector<binding::Value> arguments;
    for (int i = 0; i < argc && argv != nullptr; ++i)
        arguments.push_back(to_binding(argv[i]));
    binding::Value out;
    binding::call(name, arguments, out);
    // String variables come back in place, into the caller's own bytes.
    for (int i = 0; i < argc && argv != nullptr; ++i) {
        if (argv[i].type != QV_STRING || argv[i].text == nullptr) continue;
        const std::string& now = arguments[static_cast<size_t>(i)].text;
        // Unchanged text is not written back, so an argument the function leaves alone is never
        // touched in the caller's memory.
        if (now.size() == argv[i].length &&
            std::memcmp(now.data(), argv[i].text, argv[i].length) == 0)
            continue;
        // The caller's length is the limit and is not updated: 12 new bytes in a 128-byte text
        // replace the first 12 and leave the other 116 as they were.
        std::memcpy(argv[i].text, now.data(), std::min(now.size(), argv[i].length));
    }
    if (result != nullptr) {
        g_result_text = out.text;
        *result = qv_value{static_cast<qv_type>(out.type), out.number, out.logical ? 1 : 0,
                           g_result_text.data(), g_result_text.size()};
    }
    return 0;
}

extern "C" int qv_mount(int drive, const char* image_path, int flags) {
    if (!valid_drive(drive)) return fail("drive must be 0 (A:) or 1 (B:)");
    if (image_path == nullptr) return fail("no image path");
    pc::Machine& m = machine();
    struct stat info {};
    // Without QV_CREATE the image must already exist; checking here lets the message carry the
    // system's reason.
    if ((flags & QV_CREATE) == 0 && ::stat(image_path, &info) != 0)
        return fail(std::string("cannot open disk image '") + image_path +
                    "': " + std::strerror(errno));
    // The bay's present type decides the disk type asked for, so set the drive type before
    // mounting.
    const auto type = disk_type_of(m.bays[static_cast<size_t>(drive)].type);
    media::Opened opened = media::open_image(image_path, type);
    if (!opened.medium) return fail(opened.failure);
    // Protection has to be set before insert, which takes over ownership of the medium.
    if (flags & QV_READONLY) opened.medium->set_protection(media::Protection::WriteProtected);
    if (const std::string failure = m.insert(drive, std::move(opened.medium)); !failure.empty())
        return fail(failure);
    return 0;
}

extern "C" int qv_eject(int drive) {
    if (!valid_drive(drive)) return fail("drive must be 0 (A:) or 1 (B:)");
    const auto ejected = machine().eject(drive);
    if (!ejected.ok()) return fail(ejected.failure);
    return 0;
}

extern "C" int qv_set_drive_type(int drive, int bios_type) {
    if (!valid_drive(drive)) return fail("drive must be 0 (A:) or 1 (B:)");
    switch (bios_type) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 6:
        break;
    default:
        return fail("drive type must be 1, 2, 3, 4 or 6");
    }
    // The cast relies on pc::DriveType using these same numbers, which is why the switch rejects
    // others, such as 5, first.
    machine().bays[static_cast<size_t>(drive)].type = static_cast<pc::DriveType>(bios_type);
    return 0;
}

extern "C" int qv_map_drive(char letter, const char* host_dir) {
    if (host_dir == nullptr) return fail("no host folder");
    machine();
    if (!dos::map_drive(letter, host_dir))
        return fail(std::string("cannot map drive ") + letter + ": to '" + host_dir + "'");
    return 0;
}

extern "C" const char* qv_last_error(void) {
    // The pointer is borrowed from the library: copy the text before another call can fail. It is
    // an empty string until something has failed.
    return g_last_error.c_str();
}
