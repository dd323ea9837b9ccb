#pragma once
// What DOS remembers between calls: open files, the transfer address, the drive table with
// each drive's current directory, open searches and what it knows of the floppy disks.
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/dos/dos.h"
#include "platform/dos/dos_open_ahead.h"
#include "platform/dos/dos_write_behind.h"
#include "platform/dos/host_fd.h"

namespace fat12 {
class Volume;
}

namespace dos {

constexpr int DriveCount = 26;
constexpr int FloppyDrives = 2;         // A: and B:, the machine's two bays
constexpr uint8_t DefaultDrive = 2;     // C:
constexpr uint16_t HandleCount = 20;    // entries of the job file table
constexpr uint16_t FirstFileHandle = 5; // 0-4 are the standard devices
constexpr size_t SearchSlotCount = 128; // searches remembered at once, least recent reused
constexpr size_t TransferAreaBytes = 128;

enum class FileKind : uint8_t { Free, Device, Host, Floppy };

struct OpenFile {
    FileKind kind = FileKind::Free;
    uint8_t mode = 0;          // open mode as given
    int fd = -1;               // Host: the host file
    std::string host;          // Host: its path
    int64_t host_position = 0; // Host: where the next read or write goes (the fd's own is unused)
    bool written = false;      // Host: written through this handle (archive bit on close)
    bool time_set = false;     // the date and time below are to be stamped on close
    bool written_since_stamp =
        false;                   // Host: written after the stamp was set, so close stamps again
    bool archive_stored = false; // Host: the file's stored bits hold the archive bit (made here)
    // Host: the file's number among those written behind (0: written at once), and the bytes
    // gathered for its next block.
    uint32_t behind = 0;
    std::unique_ptr<detail::WriteBehind::Block> gathering;
    // Host: the unnamed file (its serial) this fd holds; the close hands the fd over to it
    // instead of closing it, so that naming it needs no handle of its own.
    uint32_t unnamed = 0;
    // Host: the file the fd holds, known once a status of the fd was taken; it cannot change
    // while the fd is open, so a path found to name it may be read through the fd.
    bool identity_known = false;
    uint64_t device = 0, inode = 0;
    // Host: that status, which stands for the file while nothing was written or stamped
    // through this handle since (a file is saved as it was when it was opened).
    bool status_current = false;
    struct stat status {};
    // Host: the stored bits as they were read ahead with that status (open_host_file), good
    // until any stored bits are written.
    bool stored_ahead = false;
    detail::StoredText stored_text;
    bool opened_ahead = false; // Host: the fd came from the files opened ahead
    // Floppy: the file's clusters on the disk it was opened from.
    std::shared_ptr<const fat12::Volume> volume;
    int bay = 0;
    std::vector<uint16_t> clusters;
    uint32_t size = 0;
    uint32_t position = 0;
    uint16_t time = 0, date = 0; // Floppy: from the directory entry; Host: as set
};

// One entry of a directory as a search shows it.
struct SearchEntry {
    std::string name; // 8.3 form, upper case ("NAME.EXT")
    uint8_t attributes = 0;
    uint16_t time = 0, date = 0;
    uint32_t size = 0;
};

// The matching entries of one find first, in the order find next hands them out. The
// search record names the slot and the next index, so copies of a record go on alone.
struct SearchSlot {
    uint16_t generation = 0;
    uint64_t last_used = 0;
    std::vector<SearchEntry> entries;
};

// The FAT12 view of the disk in a bay, kept until the drive parameter block is asked for or
// the disk changes.
struct FloppyCache {
    const void* medium = nullptr;
    uint32_t insertions = 0; // the bay's count when the volume was read
    std::shared_ptr<fat12::Volume> volume;
};

// The names of one host directory, kept so that a name missing in the exact case need not be
// looked for by reading the whole directory each time. The host tells of every change to it
// (create, delete, rename, the directory itself going), so a listing is never out of date
// when it is used; one the host cannot report on is not kept.
struct DirectoryListing {
    uint64_t device = 0, inode = 0; // the directory it lists
    int watch = -1;                 // its change notification
    std::string host;               // the path it was listed under (a hint only)
    uint64_t last_used = 0;
    bool last_name_missing = false; // the last name looked for was not there (a hint only)
    // Host names by their upper-case form.
    std::unordered_map<std::string, std::set<std::string>> names;
    size_t count = 0;
};

struct DirectoryListings {
    DirectoryListings() = default;
    ~DirectoryListings();
    DirectoryListings(const DirectoryListings&) = delete;
    DirectoryListings& operator=(const DirectoryListings&) = delete;

    int notify_fd = -1;       // -1: not opened yet
    bool unavailable = false; // the host gives no change notifications: nothing is kept
    uint64_t clock = 0;
    std::vector<DirectoryListing> kept;
    // Directories read whole lately without keeping a listing, with how often.
    struct Unwatched {
        uint64_t device = 0, inode = 0;
        unsigned reads = 0;
    };
    std::array<Unwatched, 8> unwatched{};
    size_t next_unwatched = 0;
    uint64_t full_reads = 0; // directories read whole to look for a name, for tests
};

// A folder of a confined drive reached lately, kept open: a restore makes its files one
// folder after another, and each name would otherwise be walked from the root again. It was
// beneath the root, and free of links, when it was reached.
struct ConfinedFolder {
    uint8_t drive = 0xFF;
    std::vector<std::string> components;
    detail::SharedFd fd;
};
constexpr size_t KeptConfinedFolders = 4;

// What was read from the host beyond what a read asked for, so that the reads of a small
// file that follow (the rest of it, the look past its end) need not ask the host again. It
// belongs to one handle open for reading only and goes with any write through any handle.
struct ReadAhead {
    static constexpr size_t Bytes = 64 * 1024;
    uint16_t handle = HandleCount; // HandleCount: none
    int64_t start = 0;
    size_t count = 0;
    bool reaches_end = false; // the host had no more: the file ended there when it was read
    std::vector<uint8_t> bytes;
};

// A file made without a name on a drive that makes files so (make_files_unnamed), held until
// it is named or removed through the DOS path it was created under, which stands for it.
struct UnnamedFile {
    std::string path;        // that DOS path: the drive letter and the components
    detail::SharedFd parent; // the folder it is named in
    std::string name;        // the name it was created under there
    uint32_t serial = 0;     // which one: the DOS handle that holds its fd knows it by this
    detail::UniqueFd fd;     // the fd, once its DOS handle is closed: the file outlives it
};

// How a rename that must replace no file is made: with the host's no-replace flag, by a link
// under the new name and the old name removed, or by a check that the name is free just
// before a plain rename.
enum class NoReplaceRename : uint8_t { Flag, Link, CheckedRename };

// Which call a planned fault hits.
enum class Call : uint8_t { Any, Open, Create, Read, Write, Seek, Close, Remove, FindFirst };

struct State {
    State();
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    Version version{5, 0};
    std::array<OpenFile, HandleCount> files;
    std::array<uint8_t, TransferAreaBytes> default_transfer_area{};
    uint8_t* transfer_address = default_transfer_area.data();
    // Host directory of each drive letter; empty: no such drive. A: and B: are the bays.
    std::array<std::string, DriveCount> host_roots;
    // A directory handle of the root of each drive reached only beneath it; -1: an ordinary
    // drive.
    std::array<int, DriveCount> confined_roots;
    // Drives whose files discard what is written (map_null_drive).
    std::array<bool, DriveCount> null_drives{};
    // Current directory of each drive below its root, components separated by '\' and
    // without leading or trailing '\' (empty: the root), in the host's case.
    std::array<std::string, DriveCount> current_directories;
    uint8_t current_drive = DefaultDrive;
    std::array<SearchSlot, SearchSlotCount> search_slots;
    uint64_t search_clock = 0;
    std::array<FloppyCache, FloppyDrives> floppies;
    uint32_t unique_counter = 0; // next name create unique file tries; 0: not seeded
    DirectoryListings listings;
    int last_host_error = 0;                  // errno behind the last failure a host call gave
    Error last_host_error_gave = Error::None; // the DOS error that failure became
    // Confined drives walk one folder at a time, as on kernels without openat2 (for tests).
    bool without_openat2 = false;
    ReadAhead read_ahead;
    // A file the program opened itself for reading (offer_open_file), taken by the next open
    // of its very path.
    struct OfferedFile {
        std::string host;
        detail::UniqueFd fd;
        struct stat status {};
        std::unique_ptr<detail::OpenAhead::File> ahead; // what was read with it ahead, if any
    } offered;
    // Files the program is to open next, opened ahead on a thread (open_ahead), and the last one
    // whose fd open_host_file handed out, with what was read of it, until that fd is offered.
    std::unique_ptr<detail::OpenAhead> opened_ahead;
    std::unique_ptr<detail::OpenAhead::File> handed_out;
    int handed_out_fd = -1;
    // Drives whose new files are written behind (write_files_behind), the thread that writes
    // them once a block is queued, the last file number given and a block kept for the next.
    std::array<bool, DriveCount> behind_drives{};
    std::unique_ptr<detail::WriteBehind> write_behind;
    uint32_t behind_files = 0;
    std::unique_ptr<detail::WriteBehind::Block> spare_block;
    // Confined drives whose new files are made without a name (make_files_unnamed), the files
    // held so, and whether the host refused to name a file by its handle alone (it then needs
    // the privilege that allows it), so that naming goes through the file's /proc entry.
    std::array<bool, DriveCount> unnamed_drives{};
    std::vector<UnnamedFile> unnamed_files;
    uint32_t last_unnamed_serial = 0;
    bool naming_by_handle_refused = false;
    // The best way of a rename that replaces nothing the host has not refused (tests start
    // further down, as on file systems without the better ways).
    NoReplaceRename no_replace_rename = NoReplaceRename::Flag;
    std::array<ConfinedFolder, KeptConfinedFolders> confined_folders;
    size_t next_confined_folder = 0; // the slot the next new folder takes
    // Files read through a handle since remember_reads, by device and inode, with the time and
    // size they had when opened (the file as it was saved), and the change time, which only
    // writing its stored bits here may move on afterwards.
    struct ReadStamp {
        timespec written{};
        off_t size = 0;
        timespec changed{};
    };
    bool remembering_reads = false;
    bool last_read_changed = false; // see dos::last_read_changed
    std::map<std::pair<uint64_t, uint64_t>, ReadStamp> read_stamps;

    // A planned failure: the nth call of the given kind from now fails with the error.
    Call fault_call = Call::Any;
    uint32_t fault_countdown = 0; // 0: none planned
    Error fault_error = Error::None;
};

// Maps a drive letter to a host directory (an empty directory unmaps it); the drive's current
// directory becomes the host working directory when that lies inside, otherwise its root.
// A: and B: are the floppy bays and cannot be mapped. False for a bad letter or directory.
bool map_drive(char letter, const std::string& host_directory);
// The same for a drive whose files are reached only beneath its root: every name is taken
// exactly as given (no case folding, no aliases, no blanks dropped), no symbolic link is
// followed and no path leads above the root, whatever names the callers pass. The host
// enforces it (each path is opened beneath a handle of the root), so no check can be raced.
bool map_confined_drive(char letter, const std::string& host_directory);
// Maps a drive letter to a drive whose files take every write and keep nothing (each is the
// NUL device, whatever its name), so that data can be read through the calls that would write
// them. Mapping the letter again (map_drive) makes it an ordinary drive. False for a bad letter.
bool map_null_drive(char letter);
// Files made on the drive from now on are written behind the caller, overlapping what the
// caller does next: a write returns once its bytes are taken, a write that failed is reported
// by a later write of the file (a full disk as a short count) or at the latest by its close,
// which returns only once every byte is in. Mapping the letter again ends it. False for a bad
// letter.
bool write_files_behind(char letter);
// Files made on the confined drive from now on have no name until they are renamed: the host
// keeps them unnamed, so no partial file is ever seen under any name in the folder, and one
// the program leaves behind (a crash, a signal) vanishes with it. While unnamed, a file is
// reached through the path it was made under by rename (which names it, failing with
// FileExists when the new name is taken unless it may replace) and remove (which drops it).
// A host that cannot make unnamed files there gets ordinary ones. Mapping the letter again ends
// it. False for a bad letter or a drive that is not confined.
bool make_files_unnamed(char letter);
// From now on (until forgotten with false), the time and size each host file has when it is
// opened for reading are kept, and clearing its archive bit records those rather than the
// file's present ones: a file changed after it was read then still counts as changed. One
// whose change time moved since it was read, or that was not read, keeps its archive bit.
void remember_reads(bool remember);
// Whether the file at path was read since remember_reads and has another time, size or change
// time now, or is another file than the one read.
bool changed_since_read(const char* path);
// A file whose archive bit was cleared counts as changed when its change time is later than
// the clock read just before its record was written by more than this: writing the record
// itself moves the change time, a little after that clock reading, or a little before it on a
// kernel that stamps files from a coarse clock.
constexpr std::chrono::seconds RecordedChangeMargin{2};
// Whether the host file last closed of those opened for reading was written to (its time of
// last write, of last change or its size moved) between its open and its close: what was read
// of it may then mix old and new.
bool last_read_changed();

// A host file the program opened itself, read only, and the status it took through that fd:
// the next open of that very path for reading on an ordinary drive takes the fd and the status
// instead of opening and looking again. The offer of another file lets go of it.
void offer_open_file(const std::string& host_path, int fd, const struct stat& status);
// A host file the program will open next (open_host_file), after those named before it: it is
// opened, looked at and its first block read on a thread of its own meanwhile. False when
// enough files are queued already.
bool open_ahead(const std::string& host_path);
// Lets go of the files queued by open_ahead (the program goes elsewhere).
void forget_opened_ahead();
// Opens a regular host file read only, neither through a link nor waiting (a pipe) nor taking
// a terminal, and takes its status through the fd. A file opened ahead is taken when the path
// still names it as it was then; one changed since is looked at again and read again. -1, with
// errno, when it cannot be opened so or is no regular file.
int open_host_file(const std::string& host_path, struct stat& status);
// Plans a failure of the nth (1 = next) call of a kind on the current machine.
void fail_call(Call call, uint32_t nth, Error error);

} // namespace dos
