#include "platform/lock_keeper_linux.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "platform/held_locks_linux.hpp"
#include "platform/lock_path_linux.hpp"
#include "platform/program_lock.hpp"

namespace lumivista::platform::program_locks {

namespace fs = std::filesystem;

LockKeeper::LockKeeper(std::string image, std::string log_target)
    : image_(std::move(image)), log_target_(std::move(log_target)), path_(run_lock_path(image_)) {}

bool LockKeeper::look() {
  HeldLocks& held = HeldLocks::here();
  HeldLocks::Taking taking(held);
  const auto fd = held.run_lock(taking, path_);
  if (!fd) return true;
  struct stat mine{};
  if (::fstat(*fd, &mine) != 0) return true;
  // The path still names the file held, however many names it has been
  // given since: this lock, kept, and its name too.
  auto there = atomic_file::look(AT_FDCWD, path_, atomic_file::Links::Refuse);
  if (there && there->standing == atomic_file::Standing::File && same_file(mine, there->facts)) {
    trouble_.clear();
    return true;
  }
  // A data folder removed whole is not made again: the program has lost
  // it anyway. A second name of another file at the path is this path's
  // fault alone: only that name goes.
  auto taken = take_run_lock(path_, Names::AtThePath, Make::Folder);
  if (!taken) {
    // Nobody else can take it either; said once while it lasts.
    if (taken.error().full() != trouble_) {
      trouble_ = taken.error().full();
      log::warn(log_target_, "{} 실행 잠금 파일을 다시 잡지 못함 — 이 실행은 계속: {}", image_, trouble_);
    }
    return true;
  }
  if (taken->other) {
    log::warn(log_target_, "{} 실행 잠금 파일이 바뀌어 다른 실행이 잡음 ({}) — 이 실행은 종료", image_,
              holder_text(*taken->other));
    return false;
  }
  struct stat fresh{};
  if (::fstat(taken->file.get(), &fresh) == 0 && same_file(fresh, mine)) {
    // The same file after all: closing either descriptor would let it go.
    (void)taken->file.release();
    return true;
  }
  held.retake_run_lock(taking, path_, taken->file.release());
  trouble_.clear();
  log::info(log_target_, "{} 실행 잠금 파일이 없어지거나 바뀌어 다시 잡음: {}", image_, path_.string());
  return true;
}

LockFolderWatch::LockFolderWatch(std::chrono::milliseconds every)
    : every_(every), fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

void LockFolderWatch::arm() {
  const fs::path locks = program_lock_folder();
  watched_ = fd_.get() >= 0 && watch(locks.parent_path()) && watch(locks);
}

void LockFolderWatch::wait() {
  pollfd ready{fd_.get(), POLLIN, 0};
  ::poll(&ready, 1, watched_ ? -1 : static_cast<int>(every_.count()));
  char events[4096];
  while (fd_.get() >= 0 && ::read(fd_.get(), events, sizeof events) > 0) {
  }
}

bool LockFolderWatch::watch(const fs::path& folder) {
  constexpr uint32_t kChanges =
      IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  return ::inotify_add_watch(fd_.get(), folder.c_str(), kChanges) >= 0;
}

}  // namespace lumivista::platform::program_locks
