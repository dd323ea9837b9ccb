#include "platform/media/image_sync.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/media/medium.h"

namespace media {

namespace {

// Forcing an image to its disk mostly waits for the host's journal: on a thread, that wait
// overlaps the writing of the next disk.
class ImageSyncs {
  public:
    ~ImageSyncs() {
        // Images still queued when the program ends are synced all the same; what failed can
        // only be said on the way out.
        for (const std::string& failure : settle())
            std::fprintf(stderr, "%s\n", failure.c_str());
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        queued_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    bool behind = false;

    bool queue(int fd, const std::string& description) {
        const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0) return false;
        {
            const std::lock_guard lock(mutex_);
            if (!thread_.joinable()) start();
            queue_.push_back({own, description});
            ++pending_;
        }
        queued_.notify_one();
        return true;
    }

    std::vector<std::string> settle() {
        std::unique_lock lock(mutex_);
        synced_.wait(lock, [&] { return pending_ == 0; });
        return std::exchange(failures_, {});
    }

  private:
    struct Image {
        int fd = -1;
        std::string description;
    };

    // The thread starts with every signal blocked, so that signals reach the program's own.
    void start() {
        sigset_t all, previous;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);
        thread_ = std::thread([this] { run(); });
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            Image image = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            const int error = ::fdatasync(image.fd) == 0 ? 0 : errno;
            ::close(image.fd);
            lock.lock();
            if (error != 0)
                failures_.push_back("cannot write back " + image.description + ": " +
                                    std::strerror(error));
            --pending_;
            synced_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable queued_; // an image was queued, or the thread is to stop
    std::condition_variable synced_; // an image was synced
    std::deque<Image> queue_;
    size_t pending_ = 0; // queued or being synced
    std::vector<std::string> failures_;
    bool stopping_ = false;
    std::thread thread_;
};

ImageSyncs& image_syncs() {
    static ImageSyncs syncs;
    return syncs;
}

} // namespace

void sync_images_behind(bool behind) {
    image_syncs().behind = behind;
}

std::vector<std::string> settle_image_syncs() {
    return image_syncs().settle();
}

namespace detail {

bool sync_behind(int fd, const std::string& description) {
    ImageSyncs& syncs = image_syncs();
    return syncs.behind && syncs.queue(fd, description);
}

} // namespace detail

} // namespace media
