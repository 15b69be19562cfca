// A folder with next to no room: a small tmpfs (64 KiB unless told) mounted
// over it, which only a mount namespace of the test's own allows, taken off at
// the end of its scope.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>

namespace lumivista::test {

class SmallTmpfs {
 public:
  // `size` is tmpfs's own form ("64k", "4m").
  explicit SmallTmpfs(std::filesystem::path folder, std::string size = "64k") : at_(std::move(folder)) {
    const auto options = "size=" + size;
    if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) error_ = errno;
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
