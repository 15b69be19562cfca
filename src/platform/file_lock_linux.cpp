// File locks on Linux: flock on a descriptor of its own per lock, so threads
// of one process exclude each other as processes do.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_lock.hpp"

namespace lumivista::platform {

namespace {

Result<int> open_lock(const std::filesystem::path& lock_path) {
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return Error::from_errno(errno).add_context(
        fmt::format("잠금 파일 열기 실패: {}", lock_path.string()));
  }
  return fd;
}

}  // namespace

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (fd_ >= 0) {
    ::close(fd_);  // closing the only descriptor drops the flock
    fd_ = -1;
  }
}

Result<FileLock> lock_file_exclusive(const std::filesystem::path& lock_path) {
  auto fd = open_lock(lock_path);
  if (!fd) return fd.error();
  while (::flock(*fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(*fd);
    return Error::from_errno(err).add_context(
        fmt::format("잠금 실패: {}", lock_path.string()));
  }
  return FileLock(*fd);
}

Result<std::optional<FileLock>> try_lock_file_exclusive(const std::filesystem::path& lock_path) {
  auto fd = open_lock(lock_path);
  if (!fd) return fd.error();
  while (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(*fd);
    if (err == EWOULDBLOCK) return std::optional<FileLock>{};
    return Error::from_errno(err).add_context(
        fmt::format("잠금 실패: {}", lock_path.string()));
  }
  return std::optional<FileLock>(FileLock(*fd));
}

std::filesystem::path lock_path_for(const std::filesystem::path& file) {
  auto p = file;
  p += ".lock";
  return p;
}

}  // namespace lumivista::platform
