// Folders on Linux: openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS,
// and openat with O_NOFOLLOW one name at a time on kernels without it.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/folder.hpp"

namespace lumivista::platform {

namespace {

constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
std::atomic<bool> without_openat2{false};

Result<Descriptor> open_one_name_at_a_time(int folder, std::string_view relative) {
  Descriptor at;
  while (!relative.empty()) {
    auto slash = relative.find('/');
    std::string name(relative.substr(0, slash));
    relative = slash == std::string_view::npos ? std::string_view{} : relative.substr(slash + 1);
    // What openat2 refuses as leaving the folder.
    if (name == "..") return Error::from_errno(EXDEV);
    Descriptor next(::openat(at.valid() ? at.get() : folder, name.c_str(), kFlags));
    if (!next.valid()) return Error::from_errno(errno);
    at = std::move(next);
  }
  if (!at.valid()) return Error::from_errno(ENOENT);
  return at;
}

}  // namespace

Result<OpenFolder> OpenFolder::open(const std::filesystem::path& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st{};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return Error::from_errno(errno);
  return OpenFolder(std::move(fd), st.st_dev, st.st_ino);
}

bool OpenFolder::still_at(const std::filesystem::path& path) const {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

Result<Descriptor> OpenFolder::open_below(std::string_view relative) const {
  if (!without_openat2) {
    const std::string path(relative);
    open_how how{};
    how.flags = kFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, fd_.get(), path.c_str(), &how, sizeof how);
    if (fd >= 0) return Descriptor(static_cast<int>(fd));
    if (errno != ENOSYS) return Error::from_errno(errno);
    without_openat2 = true;
  }
  return open_one_name_at_a_time(fd_.get(), relative);
}

}  // namespace lumivista::platform
