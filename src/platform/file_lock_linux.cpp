// File locks on Linux: flock on a descriptor of its own per lock, so threads
// of one process exclude each other as processes do.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_lock.hpp"
#include "common/atomic_file.hpp"

namespace lumivista::platform {

namespace {

// Only a regular file serves: anything else there is refused unopened.
Result<int> open_lock(const std::filesystem::path& lock_path) {
  return atomic_file::open_regular(AT_FDCWD, lock_path, O_RDWR | O_CREAT, atomic_file::Links::Refuse, 0600)
      .context("잠금 파일 열기 실패: {}", lock_path.string());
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

Result<std::optional<FileLock>> lock_descriptor_exclusive(int fd, bool wait) {
  FileLock lock(fd);
  while (::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK && !wait) return std::optional<FileLock>{};
    return Error::from_errno(errno);
  }
  return std::optional<FileLock>(std::move(lock));
}

Result<FileLock> lock_file_exclusive(const std::filesystem::path& lock_path) {
  auto fd = open_lock(lock_path);
  if (!fd) return fd.error();
  auto lock = lock_descriptor_exclusive(*fd, true);
  if (!lock) return std::move(lock.error().add_context(fmt::format("잠금 실패: {}", lock_path.string())));
  return std::move(**lock);
}

Result<std::optional<FileLock>> try_lock_file_exclusive(const std::filesystem::path& lock_path) {
  auto fd = open_lock(lock_path);
  if (!fd) return fd.error();
  return std::move(lock_descriptor_exclusive(*fd, false)).context("잠금 실패: {}", lock_path.string());
}

std::filesystem::path lock_path_for(const std::filesystem::path& file) {
  auto p = file;
  p += ".lock";
  return p;
}

}  // namespace lumivista::platform
