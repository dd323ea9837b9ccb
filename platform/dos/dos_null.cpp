// Drives whose files take every write and keep nothing: a program reads data through its
// usual calling order, as it would to write them, and nothing reaches the host. Their files
// are the NUL device under any name; folders on them are made without a trace.
#include <cctype>

#include "platform/dos/dos_internal.h"

namespace dos {

bool map_null_drive(char letter) {
    const auto drive_letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    if (drive_letter < 'C' || drive_letter > 'Z') return false;
    const auto drive = static_cast<size_t>(drive_letter - 'A');
    State& st = detail::state();
    if (!map_drive(drive_letter, "")) return false;
    st.null_drives[drive] = true;
    return true;
}

namespace detail {

bool is_null(uint8_t drive) {
    return drive < DriveCount && state().null_drives[drive];
}

Result open_null_file() {
    State& st = state();
    for (uint16_t handle = FirstFileHandle; handle < HandleCount; ++handle) {
        if (st.files[handle].kind != FileKind::Free) continue;
        st.files[handle] = OpenFile{};
        st.files[handle].kind = FileKind::Device;
        st.files[handle].mode = OpenReadWrite;
        return {Error::None, handle};
    }
    return {Error::TooManyOpenFiles};
}

} // namespace detail

} // namespace dos
