#pragma once
// Host file descriptors that close themselves: one owner, or shared by whoever holds them.
#include <unistd.h>

#include <memory>

namespace dos::detail {

// A host file descriptor closed with its owner.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// A host file descriptor closed when its last holder lets go of it.
class SharedFd {
  public:
    SharedFd() = default;
    explicit SharedFd(int fd) { reset(fd); }
    int get() const { return fd_ ? fd_->get() : -1; }
    bool valid() const { return get() >= 0; }
    void reset(int fd = -1) { fd_ = fd >= 0 ? std::make_shared<UniqueFd>(fd) : nullptr; }

  private:
    std::shared_ptr<UniqueFd> fd_;
};

} // namespace dos::detail
