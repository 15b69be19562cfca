// The lock every read-change-save of a settings file holds (display_settings.json,
// config.toml): the file's mutex in this process, then the operating system's
// lock on "<file>.lock" beside it, so two programs saving different keys at
// the same moment never undo each other.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

#include "common/error.hpp"
#include "platform/file_lock.hpp"

namespace lumivista {

struct SettingsLock {
  std::unique_lock<std::mutex> in_process;
  platform::FileLock between_programs;
  // Why the lock between programs was not taken, when the system lacked
  // descriptors or memory for it: the save must not go on without it.
  std::optional<Error> moment_failure;
};

// Takes `mutex`, then the lock file of `file` (its folder made first). A lock
// file that cannot be opened (a folder that cannot be written) is logged and
// leaves the mutex alone: the save that follows cannot write there either.
// One that failed for the moment is logged and told in `moment_failure`.
SettingsLock lock_settings_file(std::mutex& mutex, const std::filesystem::path& file);

}  // namespace lumivista
