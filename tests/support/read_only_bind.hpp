// A folder made read-only where it stands, as a file system remounted
// read-only after errors leaves it: the folder bound over itself and the
// binding remounted read-only, which only a mount namespace of the test's own
// allows; taken off at the end of its scope.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <filesystem>
#include <utility>

namespace lumivista::test {

class ReadOnlyBind {
 public:
  explicit ReadOnlyBind(std::filesystem::path folder) : at_(std::move(folder)) {
    if (::mount(at_.c_str(), at_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      error_ = errno;
      return;
    }
    if (::mount(nullptr, at_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      error_ = errno;
      ::umount2(at_.c_str(), MNT_DETACH);
    }
  }
  ~ReadOnlyBind() {
    if (error_ == 0) ::umount2(at_.c_str(), MNT_DETACH);
  }
  ReadOnlyBind(const ReadOnlyBind&) = delete;
  ReadOnlyBind& operator=(const ReadOnlyBind&) = delete;
  // Why the binding failed; 0 once the folder is read-only.
  int error() const { return error_; }

 private:
  std::filesystem::path at_;
  int error_ = 0;
};

}  // namespace lumivista::test
