// The holder's look after its run lock while the program runs: the keeper,
// which takes a lock file removed or replaced again or tells that another
// copy holds it, and the watch of the folders that wakes it. Included only
// by the program locks' *_linux.cpp files.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/net.hpp"

namespace lumivista::platform::program_locks {

// Looks after the run lock this process holds at `path`.
class LockKeeper {
 public:
  LockKeeper(std::string image, std::string log_target);

  // False once another copy holds the lock file at the path.
  bool look();

 private:
  std::string image_, log_target_;
  std::filesystem::path path_;
  std::string trouble_;
};

// Wakes the keeper when an entry of the data folder or of "locks" comes,
// goes or is renamed, so a holder at rest never wakes; where they cannot be
// watched (no inotify left, a folder missing), after `every`.
class LockFolderWatch {
 public:
  explicit LockFolderWatch(std::chrono::milliseconds every);

  // Before each look: a change after it wakes the next wait.
  void arm();
  void wait();

 private:
  bool watch(const std::filesystem::path& folder);

  std::chrono::milliseconds every_;
  Descriptor fd_;
  bool watched_ = false;
};

}  // namespace lumivista::platform::program_locks
