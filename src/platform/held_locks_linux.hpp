// The one registry of the lock files this process holds: its run locks,
// with the descriptor each is locked through, and the start locks its
// threads hold, each by the path it was taken at and the file's device and
// inode. Included only by the program locks' *_linux.cpp files.
//
// A file of ours found at another lock path, alone or as a second name, is
// not that path's lock: it is never taken there, nor opened (closing any
// descriptor of a file drops the process's record lock on it), and the name
// it was taken by is never removed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace lumivista::platform::program_locks {

enum class LockKind { Run, Start };

// One lock file the process holds.
struct HeldLock {
  uint64_t id = 0;
  std::filesystem::path path;  // the lock path it was taken at
  // The file, as the system told it when it was noted; unknown when it could
  // not be told (then it is no file of ours for any other path).
  std::optional<std::pair<dev_t, ino_t>> file;
  // What it is locked through: for a run lock the registry's own
  // descriptor, closed only when the lock is taken again on a new file; for
  // a start lock its FileLock's.
  int fd = -1;
  LockKind kind = LockKind::Run;
};

// Two locks guard it, and they can only be taken in one order. The first,
// `Taking`, is held by whoever takes or looks after a run lock, across the
// file-system work that takes it (a blocking flock on "locks" among it), so
// no two threads take one at once, and by whoever asks whether the process
// holds a run lock at a path, from that question to the close of any run
// lock file it then opens: a close while another thread takes that lock
// would drop it. The second guards the table alone: it is
// held only inside the calls below, which call nothing else, so it is
// always the last one taken. A start lock is noted and forgotten without
// `Taking`, so its takers never wait behind the keeper of a run lock, and
// anyone may ask which path a file is held by.
class HeldLocks {
 public:
  // The process's one registry. Never destroyed: the thread that looks
  // after a run lock may still run while the program ends.
  static HeldLocks& here();

  // The right to take, look after and look up run locks, held for a scope.
  class Taking {
   public:
    explicit Taking(HeldLocks& held) : lock_(held.taking_) {}

   private:
    std::lock_guard<std::mutex> lock_;
  };

  // The descriptor of the run lock this process holds at `path`; none when
  // it holds none there.
  std::optional<int> run_lock(const Taking&, const std::filesystem::path& path) const;
  // The run lock at `path` is now held through `fd`, which the registry
  // keeps open for the life of the process.
  void note_run_lock(const Taking&, const std::filesystem::path& path, int fd);
  // The run lock at `path` was taken again on the file `fd`: its former
  // descriptor is closed, which lets the former file go.
  void retake_run_lock(const Taking&, const std::filesystem::path& path, int fd);

  // A start lock held through `fd` at `path`: its id, by which it is
  // forgotten (0: the file could not be told, and nothing is noted).
  uint64_t note_start_lock(const std::filesystem::path& path, int fd);
  // The lock noted as `id` is let go (0: none).
  void forget(uint64_t id);

  // The path this process holds the file `st` by, if it holds it.
  std::optional<std::filesystem::path> path_of(const struct stat& st) const;

 private:
  HeldLocks();
  // A process forked from here that goes on without exec (a test's copy)
  // takes locks of its own: both are held across the fork, in their order,
  // so its child never finds one taken by a thread it does not have.
  // Programs are started through posix_spawn, which runs none of this.
  static void before_fork();
  static void after_fork();

  std::mutex taking_;
  mutable std::mutex table_;
  std::vector<HeldLock> held_;  // oldest first
  uint64_t last_id_ = 0;
};

}  // namespace lumivista::platform::program_locks
