#pragma once
// The volume writer: packs the backup stream into whole tracks of the volume's data file,
// formats and verifies them when asked, and keeps the data file's cluster chain in fat_buf.
// The data file runs from the first data sector, track by track, to the last track, which it
// shares with the directory file (the last 8 sectors) and 150 bytes that stay unused.
#include <cstdint>

// Results of kt_WriteVolumeData.
constexpr int16_t WriterFlushed = 1;        // length 0: the buffered part of the track was written
constexpr int16_t WriterTaken = 2;          // the bytes went into the track buffer only
constexpr int16_t WriterTrackWritten = 3;   // the bytes completed a track, which was written
constexpr int16_t WriterVolumeFull = 4;     // the last track was written, or the volume was full
constexpr int16_t WriterTrackFormatted = 5; // as 3, and the track was formatted first

// Resume points of the writer (g_engine.writer.writer_state).
constexpr int16_t WriterIdle = -1;
constexpr int16_t WriterRedoFormat = 0;
constexpr int16_t WriterRedoWrite = 1;

constexpr int16_t WriterModeReset = -1;

// Bytes of the last track that the data file leaves to the directory file (4,096) and to a
// gap of 150 bytes.
constexpr uint16_t LastTrackReservedBytes = 4246;

// Sets up the track buffer for the first data track of a new volume, whose position
// (cylinder, head, start_sector) the caller has set, and drops any resume point of the
// previous volume.
void kt_BeginVolumeTracks();

// Forgets a failed format or write (the state snapshot was put back, or the stream dropped
// its step).
void kt_ResetVolumeWriter();

// Bytes the current track can still take; the stream never hands over more in one call.
uint16_t kt_TrackSpace();

// Takes length stream bytes into the current track (length 0 flushes what the track holds)
// and writes the track once it is full: formatted first when format_volume is set, verified
// afterwards when the verify setting is on, and entered into the data file's cluster chain.
// At most one track is written per call. Results: 1-5 as named above; -1 with error 1901 (a
// buffer could not be locked), 300 (drive not ready), 301 (the track could not be written or
// verified, or is still unformatted after a format) or 206 (the format failed). After -1 the
// bytes stay in the track buffer and the counters, and repeating the same call redoes the
// failed format or write. A length above kt_TrackSpace() is refused with 301 and nothing taken.
// Mode -1 drops the resume point (its result means nothing). With the volume full every call
// returns 4 and takes nothing.
int16_t kt_WriteVolumeData(const uint8_t* data, uint16_t length, int16_t mode);

// Takes back the last count bytes handed to the writer when they still wait in the track
// buffer (the track holding them is not written yet) and copies them to bytes: the counters go
// back as if they had never been handed over. False, and nothing changes, when they are not all
// there any more (or the writer has a failed step to redo).
bool kt_TakeBackFromTrack(uint8_t* bytes, uint16_t count);
