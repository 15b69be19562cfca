// The lock every read-change-save of a settings file holds (display_settings.json,
// config.toml): the file's mutex in this process, then the operating system's
// lock on "<file>.lock" beside it, so two programs saving different keys at
// the same moment never undo each other.
#pragma once

#include <filesystem>
#include <mutex>

#include "platform/file_lock.hpp"

namespace lumivista {

struct SettingsLock {
  std::unique_lock<std::mutex> in_process;
  platform::FileLock between_programs;
};

// Takes `mutex`, then the lock file of `file` (its folder made first). A lock
// file that cannot be opened (a folder that cannot be written) is logged and
// leaves the mutex alone: the save that follows cannot write there either.
SettingsLock lock_settings_file(std::mutex& mutex, const std::filesystem::path& file);

}  // namespace lumivista
