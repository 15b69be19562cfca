// A folder with next to no room: a tmpfs of 64 KiB mounted over it, which
// only a mount namespace of the test's own allows, taken off at the end of
// its scope.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <filesystem>
#include <utility>

namespace lumivista::web_admin::test {

class SmallTmpfs {
 public:
  explicit SmallTmpfs(std::filesystem::path folder) : at_(std::move(folder)) {
    if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0) error_ = errno;
  }
  ~SmallTmpfs() {
    if (error_ == 0) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  // Why the mount failed; 0 once mounted.
  int error() const { return error_; }

 private:
  std::filesystem::path at_;
  int error_ = 0;
};

}  // namespace lumivista::web_admin::test
