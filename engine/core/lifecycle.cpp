// Engine lifecycle: KT_INIT, KT_REINIT, KT_DEINIT, the speed measurement and the clean-up at
// program exit.
#include "engine/core/lifecycle.h"

#include <cstdlib>
#include <cstring>

#include "engine/codec/cipher_crc.h"
#include "engine/core/engine_state.h"
#include "engine/core/errors.h"
#include "engine/core/kt_api.h"
#include "engine/core/work_memory.h"
#include "platform/bytes.h"
#include "platform/dos/dos.h"
#include "platform/low_memory.h"

namespace {

constexpr uint8_t MinimumDosMajor = 3;
// DOS appends "XXXXXXXX.XXX" and its zero when it creates the unique file.
constexpr size_t UniqueNameBytes = 13;
constexpr uint8_t MotorOffSoonTicks = 18;
// Identities tried before KT_INIT accepts check material with a zero byte. Each try fails with
// a chance of about one in twenty for a 14-character password, so the bound is never reached
// in practice; it only keeps the loop finite.
constexpr int IdentityTries = 1000;
// Iterations after which one tick of the speed measurement counts as over. A host tick that
// really advances ends far sooner; a clock that never advances cannot hang the measurement.
constexpr uint32_t TickLoopLimit = uint32_t{1} << 20;
constexpr int MeasuredTicks = 4;

bool registered_exit = false;

struct BufferField {
    uint16_t EngineState::*handle;
    uint8_t EngineState::*allocated;
    bool dma;
};

constexpr BufferField FatBuffer{&EngineState::fat_buf, &EngineState::fat_buf_allocated, false};
constexpr BufferField SectorBuffer{&EngineState::sector_buf, &EngineState::sector_buf_allocated,
                                   true};
constexpr BufferField TrackBuffer{&EngineState::track_buf, &EngineState::track_buf_allocated, true};
constexpr BufferField InputBuffer{&EngineState::input_buf, &EngineState::input_buf_allocated,
                                  false};
constexpr BufferField OutputBuffer{&EngineState::output_buf, &EngineState::output_buf_allocated,
                                   false};
constexpr BufferField VoldirBuffer{&EngineState::voldir_buf, &EngineState::voldir_buf_allocated,
                                   false};
constexpr BufferField AllBuffers[] = {FatBuffer,   SectorBuffer, TrackBuffer,
                                      InputBuffer, OutputBuffer, VoldirBuffer};

void release_buffer(const BufferField& field) {
    if (g_engine.*field.allocated != FlagClear) {
        if (field.dma)
            kt_DmaFree(g_engine.*field.handle);
        else
            kt_MemFree(g_engine.*field.handle);
    }
    g_engine.*field.handle = MemHandleNone;
    g_engine.*field.allocated = FlagClear;
}

uint16_t allocate(bool dma, uint16_t size) {
    return dma ? kt_DmaAlloc(size) : kt_MemAlloc(size);
}

// Allocates a buffer into its field; false (the field untouched) when the memory is not there.
bool obtain_buffer(const BufferField& field, uint16_t size) {
    const uint16_t handle = allocate(field.dma, size);
    if (handle == MemHandleNone) return false;
    g_engine.*field.handle = handle;
    g_engine.*field.allocated = FlagSet;
    return true;
}

uint16_t fat_buffer_bytes(const MediaRecord& media) {
    return media.fat_bytes;
}
uint16_t track_buffer_bytes(const MediaRecord& media) {
    return static_cast<uint16_t>(media.sectors_per_track() * SectorBytes);
}

void close_handle(int16_t& handle) {
    if (handle == HandleNone) return;
    dos::close(static_cast<uint16_t>(handle));
    handle = HandleNone;
}

void remove_temporary_file() {
    if (g_engine.temp_handle == HandleNone) return;
    close_handle(g_engine.temp_handle);
    dos::remove(g_engine.temp_name);
}

// Everything KT_INIT obtains goes back: buffers, open files and the temporary file.
void release_resources() {
    for (const BufferField& field : AllBuffers)
        release_buffer(field);
    close_handle(g_engine.source_handle);
    close_handle(g_engine.target_handle);
    remove_temporary_file();
}

void select_media(uint8_t drive) {
    g_engine.drive = drive;
    g_engine.media = kMediaTable[g_engine.disk_type[drive]];
    std::memcpy(&g_engine.boot_sector[fat12::boot::ParameterBlock],
                g_engine.media.parameter_block.data(), bpb::Size);
}

bool is_leap(uint16_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

uint8_t days_in_month(uint16_t year, uint8_t month) {
    constexpr uint8_t Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && is_leap(year)) return 29;
    return Days[(month - 1) % 12];
}

// The identity of the next two-second step of the DOS clock.
void next_identity(uint16_t& date, uint16_t& time) {
    using namespace fat12::stamp;
    unsigned second = second_of(time), minute = minute_of(time), hour = hour_of(time);
    unsigned day = day_of(date), month = month_of(date), year = year_of(date);
    if ((second += 2) >= 60) {
        second = 0;
        if (++minute >= 60) {
            minute = 0;
            if (++hour >= 24) {
                hour = 0;
                if (++day >
                    days_in_month(static_cast<uint16_t>(year), static_cast<uint8_t>(month))) {
                    day = 1;
                    if (++month > 12) {
                        month = 1;
                        ++year;
                    }
                }
            }
        }
    }
    time = pack_time(hour, minute, second);
    date = pack_date(year, month, day);
}

// Fills label_entry, set_label and the boot sector's label field from a packed date and time.
void write_identity(uint16_t date, uint16_t time) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    const uint32_t identity = uint32_t{date} << 16 | time;
    std::memset(g_engine.label_entry, 0, LabelEntryBytes);
    for (size_t digit = 0; digit < set_label::IdentityDigits; ++digit)
        g_engine.label_entry[digit] =
            static_cast<uint8_t>(Hex[(identity >> (28 - 4 * digit)) & 0xF]);
    std::memset(g_engine.label_entry + set_label::IdentityDigits, ' ',
                LabelNameLength - set_label::IdentityDigits);
    g_engine.label_entry[fat12::entry::Attribute] = dos::attr::VolumeLabel;
    store_le16(g_engine.label_entry + fat12::entry::Time, time);
    store_le16(g_engine.label_entry + fat12::entry::Date, date);
    std::memcpy(g_engine.set_label, g_engine.label_entry, LabelNameLength);
    g_engine.set_label[LabelNameLength] = '\0';
    std::memcpy(&g_engine.boot_sector[boot::VolumeLabel], g_engine.label_entry, LabelNameLength);
}

// Makes the set identity from the DOS clock and derives the keys from it. Readers compare the
// check material as text, so an identity whose material holds a zero byte is replaced by the
// next two-second step until the material is unambiguous.
void make_identity_and_keys() {
    uint16_t date = fat12::stamp::pack_date(dos::get_date());
    uint16_t time = fat12::stamp::pack_time(dos::get_time());
    for (int attempt = 0;; ++attempt) {
        write_identity(date, time);
        kt_DeriveKeys();
        if (attempt + 1 >= IdentityTries ||
            !kt_CheckMaterialAmbiguous(g_engine.password_check, g_engine.password))
            return;
        next_identity(date, time);
    }
}

// The drive letter a temporary directory lies on, or 0 when DOS cannot tell.
char directory_drive(const char* directory) {
    if (directory[0] != '\0' && directory[1] == ':') return static_cast<char>(directory[0] & ~0x20);
    char canonical[dos::TrueNameSize] = {};
    if (!dos::true_name(directory, canonical).ok() || canonical[1] != ':') return 0;
    return static_cast<char>(canonical[0] & ~0x20);
}

// Creates the temporary file in temp_dir. A failure leaves temp_handle none and dos_error set;
// the snapshot operations then fail when they are used.
void create_temporary_file() {
    std::memcpy(g_engine.temp_name, g_engine.temp_dir, TempPathBytes);
    g_engine.temp_name[TempPathBytes - 1] = '\0';
    // DOS could not append its name to a directory this long.
    if (std::strlen(g_engine.temp_name) + UniqueNameBytes > TempPathBytes) {
        kt_NoteDos(dos::Error::PathNotFound);
        return;
    }
    // DOS would write the snapshot onto the very disk the BIOS is formatting.
    if (directory_drive(g_engine.temp_name) == static_cast<char>('A' + g_engine.drive)) {
        kt_NoteDos(dos::Error::AccessDenied);
        return;
    }
    const dos::Result created = dos::create_unique(g_engine.temp_name, TempPathBytes, 0);
    if (!created.ok()) {
        std::memcpy(g_engine.temp_name, g_engine.temp_dir, TempPathBytes);
        kt_NoteDos(created.error);
        return;
    }
    g_engine.temp_handle = static_cast<int16_t>(created.value);
}

void reset_progress() {
    g_engine.volume_number = 0;
    g_engine.wanted_volume = 1;
    g_engine.volume_full = FlagSet;
    g_engine.cylinder = 0;
    g_engine.head = 0;
    g_engine.start_sector = 0;
    g_engine.file_bytes_read = 0;
    g_engine.file_bytes_written = 0;
    g_engine.total_bytes_read = 0;
    g_engine.total_bytes_written = 0;
    g_engine.volume_bytes = 0;
}

// The fallback when KT_DEINIT was never called: the temporary file goes, and the motor is
// switched off soon.
void terminate_engine() {
    if (g_engine.temp_handle == HandleNone) return;
    remove_temporary_file();
    lowmem::poke8(lowmem::MotorOffCounter, MotorOffSoonTicks);
}

bool drive_invalid(int16_t drive) {
    return static_cast<uint16_t>(drive) >= DriveCount;
}

} // namespace

void kt_ResetStepStates() {
    g_engine.stream = StreamState{};
    g_engine.writer = WriterState{};
    g_engine.format = FormatState{};
    g_engine.wait = WaitState{};
    g_engine.restore = RestoreState{};
    for (uint16_t handle : {g_engine.lzw.compressor.dictionary, g_engine.lzw.expander.table})
        kt_MemFree(handle);
    g_engine.lzw = LzwState{};
    g_engine.rle = RleState{};
    g_engine.expand = ExpandState{};
}

void kt_ResetEngineForTests() {
    kt_MemReleaseAll();
    g_engine = EngineState{};
}

int16_t KT_INIT(int16_t drive) {
    if (drive_invalid(drive)) return kt_Fail(KtError::InvalidDrive);
    if (dos::version().major < MinimumDosMajor) return kt_Fail(KtError::DosVersion);
    const auto bios_drive = static_cast<uint8_t>(drive);
    if (g_engine.disk_type[bios_drive] == KtDiskUnknown) return kt_Fail(KtError::DiskTypeNotSet);

    if (!registered_exit) {
        std::atexit(terminate_engine);
        registered_exit = true;
    }
    // A repeated KT_INIT starts a new set: what the earlier one obtained goes back first.
    release_resources();
    g_engine.initialised = FlagClear;
    kt_ResetStepStates();

    g_engine.drive = bios_drive;
    reset_progress();
    make_identity_and_keys();
    g_engine.fast_machine = KT_CALCSPE() > FastMachineSpeed ? FlagSet : FlagClear;
    create_temporary_file();
    select_media(bios_drive);

    const MediaRecord& media = g_engine.media;
    const bool obtained = obtain_buffer(FatBuffer, fat_buffer_bytes(media)) &&
                          obtain_buffer(SectorBuffer, SectorBytes) &&
                          obtain_buffer(TrackBuffer, track_buffer_bytes(media)) &&
                          obtain_buffer(InputBuffer, InputBufferBytes) &&
                          obtain_buffer(OutputBuffer, OutputBufferBytes) &&
                          obtain_buffer(VoldirBuffer, voldir::Bytes);
    if (!obtained) {
        release_resources();
        return kt_Fail(KtError::VmAlloc);
    }
    g_engine.initialised = FlagSet;
    return KtDone;
}

int16_t KT_REINIT(int16_t drive) {
    if (g_engine.initialised == FlagClear) return KtDone;
    if (drive_invalid(drive)) return kt_Fail(KtError::InvalidDrive);
    const auto bios_drive = static_cast<uint8_t>(drive);
    if (g_engine.disk_type[bios_drive] == KtDiskUnknown) return kt_Fail(KtError::DiskTypeNotSet);

    // The new buffers come first, so that a failure leaves the engine as it was.
    const MediaRecord& media = kMediaTable[g_engine.disk_type[bios_drive]];
    const uint16_t fat = kt_MemAlloc(fat_buffer_bytes(media));
    const uint16_t track =
        fat == MemHandleNone ? MemHandleNone : kt_DmaAlloc(track_buffer_bytes(media));
    if (track == MemHandleNone) {
        kt_MemFree(fat);
        return kt_Fail(KtError::VmAlloc);
    }
    release_buffer(FatBuffer);
    release_buffer(TrackBuffer);
    g_engine.fat_buf = fat;
    g_engine.fat_buf_allocated = FlagSet;
    g_engine.track_buf = track;
    g_engine.track_buf_allocated = FlagSet;
    select_media(bios_drive);
    return KtDone;
}

void KT_DEINIT() {
    if (g_engine.initialised == FlagClear) return;
    release_resources();
    kt_ResetStepStates();
    g_engine.initialised = FlagClear;
}

uint32_t KT_CALCSPE() {
    // Start on a tick edge.
    const uint16_t start = lowmem::peek16(lowmem::TickCount);
    uint16_t tick = start;
    for (uint32_t wait = 0; tick == start; ++wait) {
        if (wait == TickLoopLimit) return 0; // the clock does not run: no speed to measure
        tick = lowmem::peek16(lowmem::TickCount);
    }
    uint32_t counter = 0;
    for (int k = 0; k < MeasuredTicks; ++k) {
        const auto expected = static_cast<uint16_t>(tick + k);
        for (uint32_t spins = 0; spins < TickLoopLimit; ++spins) {
            if (lowmem::peek16(lowmem::TickCount) != expected) break;
            ++counter;
        }
    }
    return counter >> 2;
}
