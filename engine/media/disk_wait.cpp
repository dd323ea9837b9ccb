// Disk waits: one short look at the drive per call, at most about once a second.
#include "engine/media/disk_wait.h"

#include <algorithm>

#include "engine/core/engine_state.h"
#include "engine/core/errors.h"
#include "engine/core/kt_api.h"
#include "engine/core/work_memory.h"
#include "engine/media/bios_status.h"
#include "engine/media/drive_dbt.h"
#include "engine/media/sector_io.h"
#include "platform/low_memory.h"

namespace {

// BIOS ticks per 1,000 seconds: 1,193,182 / 65,536 per second.
constexpr uint32_t TicksPerKiloSecond = 18206;
constexpr uint32_t MillisecondsPerSecond = 1000;
constexpr int16_t WaitIdle = -1;
constexpr int16_t WaitUnderWay = 0;

enum class WaitEvent : uint8_t { Inserted, Removed };

WaitState& wait() {
    return g_engine.wait;
}

uint32_t tick_count() {
    return lowmem::peek32(lowmem::TickCount);
}

// Ticks since the wait began. The count restarts at 0 at midnight; a count below the start
// means midnight passed. The midnight flag cannot tell: DOS clears it whenever it is asked
// for the date or time.
uint32_t ticks_elapsed() {
    const uint32_t now = tick_count();
    const uint32_t start = wait().wait_start_ticks;
    return now >= start ? now - start : now + lowmem::TicksPerDay - start;
}

// Resets the disk system and verifies the first sector once. Result: 0 when the sector was
// there, otherwise the status the BIOS gave.
uint8_t look_at_drive(uint8_t* sector) {
    kt_MotorOn();
    bios::Registers reset;
    reset.ah = static_cast<uint8_t>(bios::Service::Reset);
    reset.dl = g_engine.drive;
    kt_BiosDisk(reset);

    bios::Registers verify;
    verify.ah = static_cast<uint8_t>(bios::Service::Verify);
    verify.al = 1;
    verify.ch = 0;
    verify.cl = 1;
    verify.dh = 0;
    verify.dl = g_engine.drive;
    verify.es_bx = sector;
    kt_BiosDisk(verify);
    return verify.carry ? verify.ah : static_cast<uint8_t>(bios::Status::Ok);
}

bool event_happened(WaitEvent event, uint8_t status) {
    if (event == WaitEvent::Inserted) return kt_InsertPollPresence(status) == DiskPresence::Present;
    return kt_RemovePollPresence(status) == DiskPresence::Absent;
}

int16_t wait_step(WaitEvent event, int16_t timeout_seconds) {
    DmaBufferLock sector{g_engine.sector_buf};
    if (!sector) return kt_Fail(KtError::VmLock);

    const bool starting = wait().wait_state != WaitUnderWay;
    if (starting) {
        wait().wait_limit_ticks = kt_WaitLimitTicks(timeout_seconds);
        wait().wait_start_ticks = tick_count();
    } else {
        const uint32_t elapsed = ticks_elapsed();
        if (elapsed >= wait().wait_limit_ticks) return kt_Fail(KtError::DiskTimeout);
        // A fast polling loop in the front end must not keep the drive busy.
        if (elapsed - wait().wait_last_poll_ticks <= WaitPollQuietTicks) return KtWaitPending;
        wait().wait_last_poll_ticks = elapsed;
    }

    if (event_happened(event, look_at_drive(sector.data()))) return KtWaitHappened;
    if (starting) {
        wait().wait_state = WaitUnderWay;
        wait().wait_last_poll_ticks = ticks_elapsed();
    }
    return KtWaitPending;
}

int16_t run_wait(WaitEvent event, int16_t timeout_seconds, int16_t mode) {
    int16_t result = 0;
    if (g_engine.initialised != FlagSet)
        result = kt_Fail(KtError::NotInitialised);
    else if (mode != KtModeAbandon)
        result = wait_step(event, timeout_seconds);
    // Any answer but "still waiting" ends the wait, so the next call starts a new one.
    if (result != KtWaitPending) wait().wait_state = WaitIdle;
    return result;
}

} // namespace

uint16_t kt_WaitLimitTicks(int16_t timeout_seconds) {
    const int32_t seconds = std::clamp<int32_t>(timeout_seconds, 0, WaitTimeoutMaxSeconds);
    return static_cast<uint16_t>(static_cast<uint32_t>(seconds) * TicksPerKiloSecond /
                                 MillisecondsPerSecond);
}

// Waits for a disk in the drive. An unformatted or unreadable disk counts as inserted: only
// "not ready" means the drive is empty. Results 0 (mode -1), 1, 2, or -1 with error 100, 1901
// or 307; the DOS/BIOS error value is left alone.
int16_t KT_INSERTW(int16_t timeout_seconds, int16_t mode) {
    return run_wait(WaitEvent::Inserted, timeout_seconds, mode);
}

// Waits for the disk to leave the drive: "not ready" or "disk changed" mean it is gone.
// Results as KT_INSERTW.
int16_t KT_REMOVEW(int16_t timeout_seconds, int16_t mode) {
    return run_wait(WaitEvent::Removed, timeout_seconds, mode);
}
