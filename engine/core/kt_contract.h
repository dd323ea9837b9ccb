#pragma once
// The numbers the engine and its callers agree on: error numbers, the results of the step
// callables, the modes they take, the values of the settings that are codes, the disk type
// codes, the fields of KT_FILEDTA's search record and the resume points of the step states.
// Each is written here once; the engine, the front ends and the test drivers use these names.
#include <cstddef>
#include <cstdint>

// Error numbers as KTERROR returns them. Pinned: the front end's texts and every report a
// user kept are keyed by them. Never renumber.
#define KT_ERROR_NUMBERS(X)                                                                        \
    X(NotInitialised, 100) /* KT_INIT has not been called */                                       \
    X(DosVersion, 101)     /* DOS older than 3.0 */                                                \
    X(PasswordMismatch, 102)                                                                       \
    X(DiskTypeNotSet, 200)                                                                         \
    X(InvalidDrive, 201)                                                                           \
    X(FileNotFound, 202) /* DOS error 2 on open */                                                 \
    X(AccessDenied, 203) /* DOS error 5 on open or create */                                       \
    X(DiskRead, 204)     /* not raised: a read failure is 205 or 206 */                            \
    X(DosFile, 205)      /* any other DOS file error; KTDOSERROR holds the code */                 \
    X(DiskBios, 206)     /* a BIOS disk error; KTDOSERROR holds the status */                      \
    X(CrcMismatch, 207)                                                                            \
    X(NotReady, 300)                                                                               \
    X(DiskWrite, 301)                                                                              \
    X(SameSetDisk, 302)                                                                            \
    X(WriteProtected, 303)                                                                         \
    X(WrongMediaType, 304)                                                                         \
    X(SystemArea, 305)                                                                             \
    X(DiskHasData, 306)                                                                            \
    X(DiskTimeout, 307)                                                                            \
    X(NotBackupDisk, 308)                                                                          \
    X(OutOfSequence, 309)                                                                          \
    X(VolumeNumberRange, 310) /* the wanted volume is outside 1-999 (three digits name it) */      \
    X(CompressionTrial, 400)                                                                       \
    X(DiskBaseTable, 1800)  /* not raised: the table is set without a check */                     \
    X(DiskController, 1801) /* not raised: the controller is not probed */                         \
    X(SnapshotSave, 1802)                                                                          \
    X(SnapshotRestore, 1803)                                                                       \
    X(VmAlloc, 1900)                                                                               \
    X(VmLock, 1901)

enum class KtError : int16_t {
#define KT_ERROR_ENUMERATOR(name, number) name = number,
    KT_ERROR_NUMBERS(KT_ERROR_ENUMERATOR)
#undef KT_ERROR_ENUMERATOR
};

// Every error number, for the tables that must cover them all.
inline constexpr KtError kKtErrors[] = {
#define KT_ERROR_VALUE(name, number) KtError::name,
    KT_ERROR_NUMBERS(KT_ERROR_VALUE)
#undef KT_ERROR_VALUE
};

constexpr int16_t kt_Number(KtError error) {
    return static_cast<int16_t>(error);
}

// Results every operation shares: a failure (KTERROR says why) and plain success.
constexpr int16_t KtFailed = -1;
constexpr int16_t KtDone = 0;
constexpr int16_t KtNotInitialised =
    kt_Number(KtError::NotInitialised); // a callable before KT_INIT

// Results of the step callables. A caller repeats a call until it gives KtStepDone (or a
// result that names the next call), so each value says which call comes next.
constexpr int16_t KtStepDone = 2;       // the call's work is done
constexpr int16_t KtEndOfSet = 3;       // KT_RREADHE: the set's end marker was read
constexpr int16_t KtFirstCallDone = 4;  // KT_BFILEBE, KT_RFILEBE: call again to go on
constexpr int16_t KtDataComplete = 5;   // KT_BFILEBA, KT_RFILERE: the file's data are through
constexpr int16_t KtVolumeFull = 6;     // backup: the volume is full, begin the next one
constexpr int16_t KtNextVolume = 6;     // restore: the data go on on the next volume
constexpr int16_t KtTrackWritten = 7;   // backup: a track was written
constexpr int16_t KtChunkWritten = 7;   // restore: a chunk of the file was written
constexpr int16_t KtTrackFormatted = 8; // backup, KT_FMTDISK: a track was formatted and written
constexpr int16_t KtWaitPending = 1;    // KT_INSERTW, KT_REMOVEW: still waiting, call again
constexpr int16_t KtWaitHappened = 2;   // the disk went in or came out

// Modes of the step callables.
constexpr int16_t KtModeNormal = 0;
constexpr int16_t KtModeAbandon = -1; // drop the operation under way; a wait ends
constexpr int16_t KtWantedVolume = 0; // KT_RVOLBEG: only the volume KT_SETWANT asked for
constexpr int16_t KtAnyVolume = 1;    // KT_RVOLBEG: any volume of the set
constexpr int16_t KtCheckDisk = 0;    // KT_BVOLBEG: look at the disk's old data first
constexpr int16_t KtSkipChecks = 1;   // KT_BVOLBEG: take the disk as it is

// Compression methods (KTSETCMPTY, KTCMPTYPE, a file record's method byte).
constexpr int16_t KtMethodAutomatic = -1; // KTSETCMPTY: the trial chooses
constexpr int16_t KtMethodStored = 0;
constexpr int16_t KtMethodLzw = 1;
constexpr int16_t KtMethodRunLength = 3;

// Compression styles (KTSETCMPST).
constexpr int16_t KtStyleStoreAll = 0;
constexpr int16_t KtStyleBySpeed = 1; // the trial tries method 1 on a fast machine, else 3
constexpr int16_t KtStyleLzw = 2;     // the trial tries method 1 on any machine

// Overwrite settings (KTSETOVERW): which disks with old data volume begin may write over.
constexpr int16_t KtOverwriteAlways = 0;
constexpr int16_t KtOverwriteOwnDisks = 1;
constexpr int16_t KtOverwriteRefuseAll = 2; // as any other value: every disk is checked for data

// Disk type codes (KTSETDISKT, KTGETDISKT, KTDRIVETYP), the index of the engine's media table.
constexpr int16_t KtDisk360K = 0;
constexpr int16_t KtDisk1200K = 1;
constexpr int16_t KtDisk720K = 2;
constexpr int16_t KtDisk1440K = 3;
constexpr int16_t KtDisk2880K = 4;
constexpr int16_t KtDiskTypeCount = 5;
constexpr int16_t KtDiskUnknown = 5; // KTDRIVETYP: no known drive; KTGETDISKT: not set

// KT_FILEDTA: the current file as a 42-byte directory search record.
constexpr size_t KtFileDtaBytes = 42;
namespace kt_dta {
constexpr size_t Attributes = 21; // 8 bits
constexpr size_t Time = 22;       // 16 bits, DOS packing
constexpr size_t Date = 24;       // 16 bits, DOS packing
constexpr size_t Size = 26;       // 32 bits
} // namespace kt_dta
static_assert(kt_dta::Size + 4 <= KtFileDtaBytes);

// The extension of every log file's name; a record flagged as the log without it is damaged.
constexpr char KtLogExtension[] = ".KTL";

// Every step state holds this between operations: the next call is a first call.
constexpr int16_t KtStepIdle = -1;
