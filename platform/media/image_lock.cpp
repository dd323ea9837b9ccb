#include "platform/media/image_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>
#include <vector>

#include "platform/media/medium.h"

namespace media {

namespace detail {

class ImageLock {
  public:
    explicit ImageLock(int fd) : fd_(fd) {}
    ImageLock(const ImageLock&) = delete;
    ImageLock& operator=(const ImageLock&) = delete;
    // Closing the last descriptor of the locked open file lets the lock go.
    ~ImageLock() { ::close(fd_); }

  private:
    int fd_;
};

} // namespace detail

namespace {

using detail::ImageLock;
using FileKey = std::pair<dev_t, ino_t>;

struct ImageLocks {
    bool locking = false;
    // Held while some medium has the image open; an expired entry is a lock let go.
    std::map<FileKey, std::weak_ptr<const ImageLock>> held;
    // Held until the program ends.
    std::vector<std::shared_ptr<const ImageLock>> kept;
};

ImageLocks& image_locks() {
    static ImageLocks locks;
    return locks;
}

std::shared_ptr<const ImageLock> held_lock(const FileKey& key) {
    const auto found = image_locks().held.find(key);
    return found == image_locks().held.end() ? nullptr : found->second.lock();
}

} // namespace

void lock_images_opened(bool lock) {
    image_locks().locking = lock;
}

void keep_image_locked(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return;
    auto lock = held_lock({info.st_dev, info.st_ino});
    std::vector<std::shared_ptr<const ImageLock>>& kept = image_locks().kept;
    if (!lock || std::find(kept.begin(), kept.end(), lock) != kept.end()) return;
    // Each kept lock holds an fd: a set of very many disks keeps its first ones (disk 1, where
    // every run begins, among them) and leaves the rest of the fds to the run.
    rlimit open_files{};
    const rlim_t most =
        ::getrlimit(RLIMIT_NOFILE, &open_files) == 0 && open_files.rlim_cur != RLIM_INFINITY
            ? std::max<rlim_t>(open_files.rlim_cur / 4, 8)
            : 256;
    if (kept.size() < most) kept.push_back(std::move(lock));
}

namespace detail {

LockTaken lock_image(int fd) {
    ImageLocks& locks = image_locks();
    if (!locks.locking) return {};
    struct stat info {};
    if (::fstat(fd, &info) != 0) return {};
    const FileKey key{info.st_dev, info.st_ino};
    if (auto lock = held_lock(key)) return {lock, {}};
    // The lock's own descriptor shares the caller's open file, so the caller may close its own.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return {};
    if (::flock(own, LOCK_EX | LOCK_NB) != 0) {
        const int refused = errno;
        ::close(own);
        if (refused == EWOULDBLOCK) return {nullptr, "another backup is writing it"};
        // Some network file systems keep no locks (ENOLCK, EOPNOTSUPP): the image is used
        // unguarded rather than not at all.
        return {};
    }
    auto lock = std::make_shared<const ImageLock>(own);
    locks.held[key] = lock;
    return {lock, {}};
}

LockTaken lock_image(const std::string& path) {
    if (!image_locks().locking) return {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    LockTaken taken = lock_image(fd);
    ::close(fd);
    return taken;
}

} // namespace detail

} // namespace media
