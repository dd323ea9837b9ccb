// Kept listings of host directories, for names that miss the exact case. Reading a whole
// directory for each new name costs in proportion to its size, so a restore filling a folder
// would cost in proportion to the square of its files. A listing is kept only while the host
// reports every change of the directory (inotify): each use first takes in the changes
// reported so far, and checks that the path still names the directory listed, so it never
// answers from an older state than the host's when the call began. File systems whose changes
// may come from elsewhere unreported (network and user-space ones) get no listing. Only a
// directory read whole more often than a run looks up its own folders in another case (DOS
// gives their true names in upper case) is watched: the host waits at a program's exit for
// the notifications to wind down, several milliseconds on a busy machine, more than a run of
// a few files costs in all.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <string>

#include "platform/dos/dos_internal.h"

namespace dos {

namespace {

constexpr size_t KeptListings = 8;
constexpr size_t LargestListing = 65536; // names; a larger directory is read each time
// The directory's own attributes count too: one that can no longer be read must fail a
// lookup as the reading would.
constexpr uint32_t WatchedChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR;
constexpr uint32_t ListingGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;
constexpr size_t EventBufferBytes = 16 * (sizeof(inotify_event) + NAME_MAX + 1);
// Magic numbers of local file systems, whose every change the kernel reports.
constexpr std::array<long, 6> LocalFileSystems = {EXT4_SUPER_MAGIC,  XFS_SUPER_MAGIC,
                                                  BTRFS_SUPER_MAGIC, TMPFS_MAGIC,
                                                  F2FS_SUPER_MAGIC,  RAMFS_MAGIC};

char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string upper_form(const std::string& name) {
    std::string text = name;
    for (char& c : text)
        c = upper(c);
    return text;
}

DirectoryListings& listings() {
    return detail::state().listings;
}

void forget(DirectoryListings& all, size_t index, bool remove_watch) {
    if (remove_watch && all.notify_fd >= 0)
        ::inotify_rm_watch(all.notify_fd, all.kept[index].watch);
    all.kept.erase(all.kept.begin() + static_cast<long>(index));
}

void forget_all(DirectoryListings& all) {
    while (!all.kept.empty())
        forget(all, all.kept.size() - 1, true);
}

void add_name(DirectoryListings& all, size_t index, const std::string& name) {
    DirectoryListing& listing = all.kept[index];
    if (!listing.names[upper_form(name)].insert(name).second) return;
    if (++listing.count > LargestListing) forget(all, index, true);
}

void remove_name(DirectoryListing& listing, const std::string& name) {
    const auto found = listing.names.find(upper_form(name));
    if (found == listing.names.end() || found->second.erase(name) == 0) return;
    if (found->second.empty()) listing.names.erase(found);
    --listing.count;
}

size_t index_of_watch(const DirectoryListings& all, int watch) {
    for (size_t i = 0; i < all.kept.size(); ++i) {
        if (all.kept[i].watch == watch) return i;
    }
    return all.kept.size();
}

void take_event(DirectoryListings& all, const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
        forget_all(all);
        return;
    }
    const size_t index = index_of_watch(all, event.wd);
    if (index == all.kept.size()) return;
    if (event.mask & ListingGone) {
        forget(all, index, (event.mask & IN_IGNORED) == 0);
        return;
    }
    if (event.len == 0) {
        if (event.mask & IN_ATTRIB) forget(all, index, true);
        return;
    }
    const std::string name = event.name; // the kernel pads it with zeros
    if (event.mask & (IN_CREATE | IN_MOVED_TO)) add_name(all, index, name);
    if (event.mask & (IN_DELETE | IN_MOVED_FROM)) remove_name(all.kept[index], name);
}

// Takes in every change the host reported so far. The kernel queues a change's event before
// the change's own call returns, so a read that leaves room in the buffer has emptied the queue.
void take_changes(DirectoryListings& all) {
    if (all.notify_fd < 0 || all.kept.empty()) return;
    alignas(inotify_event) char buffer[EventBufferBytes];
    for (;;) {
        const ssize_t got = ::read(all.notify_fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // Nothing more to read; an error other than that leaves no way to trust a listing.
            if (got < 0 && errno != EAGAIN) forget_all(all);
            return;
        }
        for (size_t at = 0; at < static_cast<size_t>(got);) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            take_event(all, *event);
            at += sizeof(inotify_event) + event->len;
        }
        if (static_cast<size_t>(got) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buffer)
            return;
    }
}

bool reports_every_change(int fd) {
    struct statfs volume {};
    if (::fstatfs(fd, &volume) != 0) return false;
    return std::find(LocalFileSystems.begin(), LocalFileSystems.end(),
                     static_cast<long>(volume.f_type)) != LocalFileSystems.end();
}

constexpr unsigned ReadsBeforeWatching = 2;

// Counts a whole read of the directory; true when it was read often enough to be watched.
bool read_often(DirectoryListings& all, const struct stat& status) {
    for (DirectoryListings::Unwatched& read : all.unwatched) {
        if (read.reads != 0 && read.device == status.st_dev && read.inode == status.st_ino) {
            return ++read.reads > ReadsBeforeWatching;
        }
    }
    all.unwatched[all.next_unwatched] = {status.st_dev, status.st_ino, 1};
    all.next_unwatched = (all.next_unwatched + 1) % all.unwatched.size();
    return false;
}

// A watch on exactly the directory fd has open (not whatever its path names by now).
int watch_directory(DirectoryListings& all, int fd) {
    if (all.unavailable) return -1;
    if (all.notify_fd < 0) {
        all.notify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (all.notify_fd < 0) {
            all.unavailable = true;
            return -1;
        }
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::inotify_add_watch(all.notify_fd, self.c_str(), WatchedChanges);
}

void match_name(const DirectoryListing& listing, const std::string& name,
                detail::NameMatch& match) {
    match = {};
    const auto found = listing.names.find(upper_form(name));
    if (found == listing.names.end()) return;
    match.exact = found->second.count(name) != 0;
    match.ignoring_case = *found->second.begin();
}

} // namespace

DirectoryListings::~DirectoryListings() {
    if (notify_fd >= 0) ::close(notify_fd);
}

namespace detail {

bool expects_new_names(const std::string& directory) {
    const DirectoryListings& all = listings();
    return std::any_of(all.kept.begin(), all.kept.end(), [&](const DirectoryListing& listing) {
        return listing.last_name_missing && listing.host == directory;
    });
}

bool match_in_listing(const struct stat& directory_status, const std::string& name,
                      NameMatch& match) {
    DirectoryListings& all = listings();
    take_changes(all);
    for (DirectoryListing& listing : all.kept) {
        if (listing.device != directory_status.st_dev || listing.inode != directory_status.st_ino) {
            continue;
        }
        listing.last_used = ++all.clock;
        match_name(listing, name, match);
        listing.last_name_missing = !match.exact;
        return true;
    }
    return false;
}

bool match_by_reading(const std::string& directory, const std::string& name, NameMatch& match) {
    DirectoryListings& all = listings();
    ++all.full_reads;
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat status {};
    // The watch comes first: a change during the reading is then both in the listing or not
    // and in the queue, and taking the queue in afterwards settles it.
    int watch = -1;
    if (::fstat(fd, &status) == 0 && read_often(all, status) && reports_every_change(fd)) {
        watch = watch_directory(all, fd);
    }
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
        if (watch >= 0) ::inotify_rm_watch(all.notify_fd, watch);
        ::close(fd);
        return false;
    }
    DirectoryListing listing;
    listing.device = status.st_dev;
    listing.inode = status.st_ino;
    listing.watch = watch;
    listing.host = directory;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string host_name = entry->d_name;
        if (host_name == "." || host_name == "..") continue;
        if (listing.names[upper_form(host_name)].insert(host_name).second) ++listing.count;
    }
    ::closedir(stream);
    match_name(listing, name, match);
    listing.last_name_missing = !match.exact;
    if (watch < 0) return true;
    // A directory listed anew replaces what was kept of it; the oldest goes when room is short.
    for (size_t i = 0; i < all.kept.size(); ++i) {
        if (all.kept[i].watch == watch) {
            forget(all, i, false);
            break;
        }
    }
    if (listing.count > LargestListing) {
        ::inotify_rm_watch(all.notify_fd, watch);
        return true;
    }
    if (all.kept.size() == KeptListings) {
        size_t oldest = 0;
        for (size_t i = 1; i < all.kept.size(); ++i) {
            if (all.kept[i].last_used < all.kept[oldest].last_used) oldest = i;
        }
        forget(all, oldest, true);
    }
    listing.last_used = ++all.clock;
    all.kept.push_back(std::move(listing));
    return true;
}

} // namespace detail

} // namespace dos
