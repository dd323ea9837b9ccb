#pragma once
// A small file system of a test's own (tmpfs), mounted when the test may mount: a target or an
// image folder that fills up or turns read-only.
#include <sys/mount.h>

#include <filesystem>

namespace qvtest {

class SmallFileSystem {
  public:
    SmallFileSystem(const std::filesystem::path& where, const char* options) : where_(where) {
        std::filesystem::create_directories(where);
        mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, options) == 0;
    }
    ~SmallFileSystem() {
        if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    bool make_read_only() const {
        return ::mount("tmpfs", where_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

  private:
    std::filesystem::path where_;
    bool mounted_ = false;
};

} // namespace qvtest
