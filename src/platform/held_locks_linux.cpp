/*
 * Keeps one table of held lock files, searched by path for run locks, by id to forget an entry,
 * and by device and inode to tell which path a file is held by. Callers pass in descriptors
 * already locked; nothing here takes a file lock. The file's identity is read before the table's
 * mutex is taken, so that mutex covers only work in memory.
 */
#include "platform/held_locks_linux.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>

namespace lumivista::platform::program_locks {

namespace fs = std::filesystem;

namespace {

// The file `fd` names, unknown when the system cannot tell it.
std::optional<std::pair<dev_t, ino_t>> file_of(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// Registered as the program loads, as every lock is taken later.
[[maybe_unused]] const bool kRegistered = (HeldLocks::here(), true);

}  // namespace

HeldLocks& HeldLocks::here() {
  static auto* held = new HeldLocks;
  return *held;
}

// Parent and child share one release handler, since each comes out of the fork with both mutexes
// locked.
HeldLocks::HeldLocks() { ::pthread_atfork(before_fork, after_fork, after_fork); }

// The mutexes are not recursive, so a thread must not fork while it holds a `Taking`.
void HeldLocks::before_fork() {
  HeldLocks& held = here();
  held.taking_.lock();
  held.table_.lock();
}

void HeldLocks::after_fork() {
  HeldLocks& held = here();
  held.table_.unlock();
  held.taking_.unlock();
}

std::optional<int> HeldLocks::run_lock(const Taking&, const fs::path& path) const {
  std::lock_guard lock(table_);
  for (const auto& h : held_) {
    if (h.kind == LockKind::Run && h.path == path) return h.fd;
  }
  return std::nullopt;
}

void HeldLocks::note_run_lock(const Taking&, const fs::path& path, int fd) {
  const auto file = file_of(fd);
  std::lock_guard lock(table_);
  held_.push_back({++last_id_, path, file, fd, LockKind::Run});
}

void HeldLocks::retake_run_lock(const Taking&, const fs::path& path, int fd) {
  const auto file = file_of(fd);
  int former = -1;
  {
    std::lock_guard lock(table_);
    auto it = std::find_if(held_.begin(), held_.end(),
                           [&](const HeldLock& h) { return h.kind == LockKind::Run && h.path == path; });
    if (it != held_.end()) {
      former = it->fd;
      held_.erase(it);
    }
    held_.push_back({++last_id_, path, file, fd, LockKind::Run});
  }
  // Closed last, once the table names the new descriptor: with 5 noted and 9 passed in, 9 replaces
  // 5, then 5 is closed. Both must not be the same file, or this close would drop the new record
  // lock too.
  if (former >= 0) ::close(former);
}

uint64_t HeldLocks::note_start_lock(const fs::path& path, int fd) {
  const auto file = file_of(fd);
  if (!file) return 0;
  std::lock_guard lock(table_);
  held_.push_back({++last_id_, path, file, fd, LockKind::Start});
  // Read while the mutex is still held, so another thread's id cannot be returned.
  return last_id_;
}

void HeldLocks::forget(uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(table_);
  std::erase_if(held_, [&](const HeldLock& h) { return h.id == id; });
}

std::optional<fs::path> HeldLocks::path_of(const struct stat& st) const {
  std::lock_guard lock(table_);
  for (const auto& h : held_) {
    if (h.file && h.file->first == st.st_dev && h.file->second == st.st_ino) return h.path;
  }
  return std::nullopt;
}

}  // namespace lumivista::platform::program_locks
