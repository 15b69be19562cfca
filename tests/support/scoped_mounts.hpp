// Folders mounted over for a test, which only a mount namespace of the
// test's own allows, each taken off at the end of its scope: one with little
// room (a small tmpfs over it), and one made read-only where it stands, as a
// file system remounted read-only after errors leaves it.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>

namespace lumivista::test {

// A mount over `at` while it lives; error() says why it failed, 0 once made.
class ScopedMount {
 public:
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  ~ScopedMount() {
    if (error_ == 0) ::umount2(at_.c_str(), MNT_DETACH);
  }
  int error() const { return error_; }

 protected:
  explicit ScopedMount(std::filesystem::path at) : at_(std::move(at)) {}
  // The mount just tried: errno when it failed (nothing is then taken off).
  bool made(int result) {
    if (result != 0) error_ = errno;
    return result == 0;
  }
  const std::filesystem::path at_;

 private:
  int error_ = 0;
};

// A small tmpfs over the folder: `size` in tmpfs's own form ("64k", "4m").
class SmallTmpfs : public ScopedMount {
 public:
  explicit SmallTmpfs(std::filesystem::path folder, const std::string& size = "64k") : ScopedMount(std::move(folder)) {
    made(::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()));
  }
};

// The folder bound over itself and the binding remounted read-only.
class ReadOnlyBind : public ScopedMount {
 public:
  explicit ReadOnlyBind(std::filesystem::path folder) : ScopedMount(std::move(folder)) {
    if (!made(::mount(at_.c_str(), at_.c_str(), nullptr, MS_BIND, nullptr))) return;
    if (!made(::mount(nullptr, at_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr))) {
      ::umount2(at_.c_str(), MNT_DETACH);
    }
  }
};

}  // namespace lumivista::test
