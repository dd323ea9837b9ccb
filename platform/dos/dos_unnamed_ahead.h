#pragma once
// Unnamed host files made ahead, on a thread of their own, in the folder the caller last made
// one in. A restore makes its files folder by folder, so the next file it makes is most often
// ready and costs it no host call. A file made ahead has no name and no data: one not taken is
// closed, and the host drops it.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dos/host_fd.h"

namespace dos::detail {

class UnnamedAhead {
  public:
    // Files kept ready; the thread makes more when half are taken.
    static constexpr size_t Kept = 4;

    // The thread starts with every signal blocked, so that signals reach the program's own.
    UnnamedAhead();
    // Stops the thread and closes the files not taken.
    ~UnnamedAhead();
    UnnamedAhead(const UnnamedAhead&) = delete;
    UnnamedAhead& operator=(const UnnamedAhead&) = delete;

    // The fd of an unnamed file made ahead in the folder with the mode, or -1 when none is
    // ready (the caller then makes its own, and meets the host's error itself); from then on
    // files are made ahead there.
    int take(const SharedFd& folder, mode_t mode);

  private:
    bool has_work() const;
    void run();

    std::mutex mutex_;
    std::condition_variable wanted_;
    SharedFd folder_;
    mode_t mode_ = 0;
    uint64_t generation_ = 0;   // counts changes of folder or mode
    std::vector<int> made_;     // ready in folder_ with mode_
    std::vector<int> unwanted_; // made for an earlier folder or mode, to close
    bool refused_ = false;      // the host refused one: none is made until folder or mode change
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace dos::detail
