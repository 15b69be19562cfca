// Exclusive locks between processes on a lock file, held for a scope.
//
// Programs that change one shared file (settings, printer profiles, the
// updater's folder) take the lock file beside it first, so two programs never
// read-change-write it at the same time. The lock is the operating system's:
// it goes with the process, so a killed holder never leaves it taken.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "common/error.hpp"

namespace lumivista::platform {

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const { return fd_ >= 0; }
  // Lets the lock go before the end of the scope.
  void release();

 private:
  friend Result<std::optional<FileLock>> lock_descriptor_exclusive(int fd, bool wait);
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Waits until this process holds the lock on `lock_path` (created owner-only
// when missing; its folder must exist). Only a regular file there serves:
// anything else, a link too, is refused without being opened. Threads of
// one process exclude each other too: every call opens its own descriptor.
Result<FileLock> lock_file_exclusive(const std::filesystem::path& lock_path);

// Takes the lock only when nobody holds it; none when another holder has it.
Result<std::optional<FileLock>> try_lock_file_exclusive(const std::filesystem::path& lock_path);

// The same on `fd`, a descriptor of a lock file the caller opened, which
// the lock then owns (closed too when it is not taken): waits for it, or
// with `wait` false gives none when another holder has it.
Result<std::optional<FileLock>> lock_descriptor_exclusive(int fd, bool wait);

// The lock file that guards `file`: "<file>.lock" beside it.
std::filesystem::path lock_path_for(const std::filesystem::path& file);

}  // namespace lumivista::platform
