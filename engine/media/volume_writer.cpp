// The volume writer: the stream's bytes become whole tracks of the volume's data file.
#include "engine/media/volume_writer.h"

#include <algorithm>
#include <cstring>

#include "engine/core/engine_state.h"
#include "engine/core/errors.h"
#include "engine/core/work_memory.h"
#include "engine/media/bios_status.h"
#include "engine/media/format.h"
#include "engine/media/sector_io.h"
#include "platform/low_memory.h"

namespace {

constexpr uint8_t StatusOk = static_cast<uint8_t>(bios::Status::Ok);
constexpr uint16_t BootSectorLsn = 0;
// Keeps the motor turning (about 14 seconds) while the stream fills the next track.
constexpr uint8_t MotorOffLongest = 0xFF;

const MediaRecord& media() {
    return g_engine.media;
}
WriterState& writer() {
    return g_engine.writer;
}

uint16_t track_bytes() {
    return static_cast<uint16_t>(media().sectors_per_track() * SectorBytes);
}

bool on_last_track() {
    return g_engine.cylinder == media().last_cylinder && g_engine.head == 1;
}

// What the current track can hold in all, counted from sector 1.
uint16_t track_capacity() {
    return static_cast<uint16_t>(track_bytes() - (on_last_track() ? LastTrackReservedBytes : 0));
}

bool on_first_data_track() {
    return g_engine.cylinder == media().data_cylinder && g_engine.head == media().data_head;
}

// The 2.88 MB kind's first data sectors share the boot track with the boot sector.
bool on_boot_track() {
    return g_engine.cylinder == 0 && g_engine.head == 0;
}

// Whether any data sector of the current track holds stream bytes.
bool track_holds_data() {
    return writer().track_fill > writer().track_data_start;
}

uint16_t sectors_holding(uint16_t bytes) {
    return static_cast<uint16_t>((bytes + SectorBytes - 1) / SectorBytes);
}

uint8_t outcome_of(uint8_t status) {
    return static_cast<uint8_t>(kt_TrackOutcome(status));
}

// Formatting the boot track erases the boot sector that volume begin wrote; put it back.
uint8_t rewrite_boot_sector(uint8_t* sector) {
    std::copy(g_engine.boot_sector.begin(), g_engine.boot_sector.end(), sector);
    return kt_SectorIo(bios::Service::Write, BootSectorLsn, 1, sector);
}

void clear_step_flags() {
    writer().track_written = FlagClear;
    writer().format_attempted = FlagClear;
    writer().track_formatted = FlagClear;
}

void prepare_next_track() {
    const bool next_is_last = g_engine.cylinder == media().last_cylinder && g_engine.head == 0;
    writer().track_free =
        static_cast<uint16_t>(track_bytes() - (next_is_last ? LastTrackReservedBytes : 0));
    writer().track_data_start = 0;
    writer().track_fill = 0;
    lowmem::poke8(lowmem::MotorOffCounter, MotorOffLongest);
}

void advance_position() {
    if (g_engine.head == 1) g_engine.cylinder = static_cast<uint16_t>(g_engine.cylinder + 1);
    g_engine.start_sector = 1;
    g_engine.head = static_cast<uint16_t>(1 - g_engine.head);
}

// Formats the current track. Result 0, or -1 with the error recorded and the resume point set
// to redo the format.
int16_t format_current_track(uint8_t* sector) {
    writer().format_attempted = FlagSet;
    if (const int16_t failed = kt_FormatTrack(g_engine.cylinder, g_engine.head); failed != 0) {
        writer().writer_state = WriterRedoFormat;
        return kt_Fail(static_cast<KtError>(failed));
    }
    if (on_boot_track()) {
        if (const uint8_t status = rewrite_boot_sector(sector); status != StatusOk) {
            writer().writer_state = WriterRedoFormat;
            const bool not_ready = kt_TrackOutcome(status) == TrackOutcome::NotReady;
            return kt_Fail(not_ready ? KtError::NotReady : KtError::DiskWrite);
        }
    }
    writer().track_formatted = FlagSet;
    return 0;
}

// Copies length bytes after the track's fill position; true when the track is now full.
bool append_to_track(uint8_t* track, const uint8_t* data, uint16_t length) {
    if (length > 0) std::memcpy(track + writer().track_fill, data, length);
    writer().track_fill = static_cast<uint16_t>(writer().track_fill + length);
    writer().track_free = static_cast<uint16_t>(writer().track_free - length);
    return writer().track_fill >= track_capacity();
}

// Writes the buffered sectors of the current track. Result: 0, or the outcome of the failing
// status: 02h (not formatted), 10h (write error) or 80h (not ready).
uint8_t write_track(uint8_t* track) {
    const uint16_t count =
        sectors_holding(static_cast<uint16_t>(writer().track_fill - writer().track_data_start));
    const uint16_t lsn = kt_ChsToLsn(g_engine.head, g_engine.cylinder, g_engine.start_sector);
    return outcome_of(
        kt_SectorIo(bios::Service::Write, lsn, count, track + writer().track_data_start));
}

// Enters the current track's data sectors into the cluster chain, linking the previous track's
// last cluster to them and ending the chain at the last cluster written.
void chain_track(uint8_t* fat) {
    // Nothing written on this track: the chain still ends where the previous track ended it.
    if (!track_holds_data()) return;
    if (!on_first_data_track()) {
        const uint16_t previous_head = g_engine.head == 0 ? 1 : 0;
        const uint16_t previous_cylinder =
            static_cast<uint16_t>(g_engine.head == 0 ? g_engine.cylinder - 1 : g_engine.cylinder);
        const uint16_t last =
            kt_ChsToCluster(previous_head, previous_cylinder, media().sectors_per_track());
        kt_SetFatEntry(last, static_cast<uint16_t>(last + 1), fat);
    }
    const uint16_t last_sector = sectors_holding(writer().track_fill);
    const uint16_t step = media().sectors_per_cluster();
    for (uint16_t s = g_engine.start_sector; s < last_sector; s = static_cast<uint16_t>(s + step)) {
        const uint16_t cluster = kt_ChsToCluster(g_engine.head, g_engine.cylinder, s);
        kt_SetFatEntry(cluster, static_cast<uint16_t>(cluster + 1), fat);
    }
    kt_SetFatEntry(kt_ChsToCluster(g_engine.head, g_engine.cylinder, last_sector),
                   FatEntryEndOfChain, fat);
}

// Verifies the current track from start_sector to its last sector in one request, with the
// usual tries. Result as write_track; the status of a failure is noted as the BIOS error.
uint8_t verify_track(uint8_t* track) {
    // The rest of the track is one request of the run, with the usual tries and resets, and
    // the status of a failure noted as the BIOS error.
    const uint16_t count =
        static_cast<uint16_t>(media().sectors_per_track() - g_engine.start_sector + 1);
    const uint16_t lsn = kt_ChsToLsn(g_engine.head, g_engine.cylinder, g_engine.start_sector);
    return outcome_of(
        kt_SectorIo(bios::Service::Verify, lsn, count, track + writer().track_data_start));
}

// Writes the due track, formatting it first where asked, then chains and verifies it. Result 0
// when the track is written, otherwise -1 with the error recorded and the resume point set.
int16_t write_due_track(uint8_t* fat, uint8_t* sector, uint8_t* track, bool format_first) {
    // A track without a data byte (a flush right after a full track) needs neither a format
    // nor a write; it still counts as written, so that the position moves on.
    if (!track_holds_data()) {
        writer().track_written = FlagSet;
        prepare_next_track();
        return 0;
    }
    for (;;) {
        if (format_first && format_current_track(sector) != 0) return KtFailed;
        uint8_t outcome = write_track(track);
        if (outcome == StatusOk) {
            chain_track(fat);
            if (g_engine.verify != FlagClear) outcome = verify_track(track);
        }
        switch (static_cast<TrackOutcome>(outcome)) {
        case TrackOutcome::Written:
            writer().track_written = FlagSet;
            prepare_next_track();
            return 0;
        case TrackOutcome::NotFormatted:
            if (writer().format_attempted != FlagClear) {
                writer().writer_state = WriterRedoWrite;
                return kt_Fail(KtError::DiskWrite);
            }
            // The disk was taken without a format but this track has none: format this one and
            // every later track of the volume.
            g_engine.format_volume = FlagSet;
            format_first = true;
            continue;
        case TrackOutcome::NotReady:
            writer().writer_state = WriterRedoWrite;
            return kt_Fail(KtError::NotReady);
        case TrackOutcome::BadTrack:
            writer().writer_state = WriterRedoWrite;
            return kt_Fail(KtError::DiskWrite);
        }
        return KtFailed; // kt_TrackOutcome gives none other
    }
}

} // namespace

void kt_BeginVolumeTracks() {
    const uint16_t bytes_before_start =
        static_cast<uint16_t>((g_engine.start_sector - 1) * SectorBytes);
    writer().track_free = static_cast<uint16_t>(track_capacity() - bytes_before_start);
    writer().track_data_start = bytes_before_start;
    writer().track_fill = bytes_before_start;
    writer().writer_state = WriterIdle;
    clear_step_flags();
}

void kt_ResetVolumeWriter() {
    writer().writer_state = WriterIdle;
}

uint16_t kt_TrackSpace() {
    return writer().track_free;
}

bool kt_TakeBackFromTrack(uint8_t* bytes, uint16_t count) {
    if (writer().writer_state != WriterIdle || g_engine.volume_full != FlagClear) return false;
    if (writer().track_fill < writer().track_data_start + count) return false;
    DmaBufferLock track{g_engine.track_buf};
    if (!track) return false;
    writer().track_fill = static_cast<uint16_t>(writer().track_fill - count);
    writer().track_free = static_cast<uint16_t>(writer().track_free + count);
    std::memcpy(bytes, track.data() + writer().track_fill, count);
    g_engine.volume_bytes -= count;
    g_engine.total_bytes_written -= count;
    return true;
}

int16_t kt_WriteVolumeData(const uint8_t* data, uint16_t length, int16_t mode) {
    BufferLock fat{g_engine.fat_buf, Contents::Modified};
    DmaBufferLock sector{g_engine.sector_buf};
    DmaBufferLock track{g_engine.track_buf, Contents::Modified};
    if (!fat || !sector || !track) return kt_Fail(KtError::VmLock);

    if (g_engine.volume_full != FlagClear) return WriterVolumeFull;
    if (mode == WriterModeReset) {
        writer().writer_state = WriterIdle;
        return 0;
    }

    bool due = true;
    bool format_first = false;
    switch (writer().writer_state) {
    case WriterRedoFormat:
        format_first = true;
        break;
    case WriterRedoWrite:
        break;
    default:
        // More than the track can take would run past the track buffer.
        if (length > writer().track_free) return kt_Fail(KtError::DiskWrite);
        clear_step_flags();
        if (length > 0) {
            g_engine.volume_bytes += length;
            g_engine.file_bytes_written += length;
            g_engine.total_bytes_written += length;
            due = append_to_track(track.data(), data, length);
        }
        // With formatting on, volume begin has formatted the boot track and written the boot
        // sector there; a second format would erase it.
        format_first = g_engine.format_volume != FlagClear && !on_boot_track();
        break;
    }

    if (due && write_due_track(fat.data(), sector.data(), track.data(), format_first) != 0)
        return KtFailed;

    writer().writer_state = WriterIdle;
    if (writer().track_written != FlagClear) advance_position();
    if (g_engine.cylinder > media().last_cylinder) {
        g_engine.volume_full = FlagSet;
        g_engine.wanted_volume = static_cast<uint16_t>(g_engine.wanted_volume + 1);
        return WriterVolumeFull;
    }
    if (length == 0) return WriterFlushed;
    if (writer().track_formatted != FlagClear) return WriterTrackFormatted;
    if (writer().track_written != FlagClear) return WriterTrackWritten;
    return WriterTaken;
}
