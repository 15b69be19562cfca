// One running copy of a program per data folder, whoever starts it.
//
// A program that must run once (the printer service, the fetcher, the
// administration service, the display program) holds its own lock from its
// first step for the rest of its life; the system drops it with the process,
// however it ends. Everyone who starts or ends such a program (the display
// program, the administration service and its watchdog, the restart helper,
// the launcher) does so under the program's start lock, and looks at who
// holds the program's lock, never at a child handle of its own or at image
// names: it starts a copy only when none holds it, and waits until the new
// copy holds it before it lets the start lock go. A restart ends the holder,
// whoever started it, and waits until the lock is free.
//
// Both locks live in "locks" of the data folder ($ProgramData/LumiVista), so
// the copies that share one print queue and one settings folder exclude each
// other, and a test with a data folder of its own is apart from every other.
// A program is named by its image name ("lumivista-printer.exe").
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/file_lock.hpp"

namespace lumivista::platform {

// How long a starter waits for a copy it started to hold its lock: a copy
// that ends first, or never takes it, is given up on sooner or then.
inline constexpr std::chrono::milliseconds kLockHoldWait{std::chrono::seconds(10)};

// "<data folder>/locks".
std::filesystem::path program_lock_folder();

// The process that holds the program's lock; none when nobody does. This
// process when it holds it itself.
std::optional<pid_t> program_lock_holder(std::string_view image);

// A program's first step: takes its lock for the life of the process. Gives
// the pid of the copy that holds it instead, or an error when the lock file
// cannot be opened (a data folder that cannot be written).
Result<std::optional<pid_t>> hold_program_lock(std::string_view image);

// The same, a lock file that cannot be opened logged under `log_target` as a
// warning: the pid of the copy holding the lock; none when this process
// holds it, or when the file cannot be opened (see below).
std::optional<pid_t> hold_program_lock_or_warn(std::string_view image, std::string_view log_target);

// The same with the outcome logged under `log_target`: false when another
// copy holds the lock (the caller then ends at once), true when this process
// holds it, and also when the lock file cannot be opened, since such a
// folder stops the program's work soon enough by itself.
bool hold_program_lock_or_say_why(std::string_view image, std::string_view log_target);

// Waits until `pid` (a copy just started) holds `image`'s lock, or anyone
// does, or it has ended, at most `limit`.
void wait_until_program_lock_held(std::string_view image, pid_t pid, std::chrono::milliseconds limit = kLockHoldWait);

// Waits until `holder` no longer holds `image`'s lock (0: until nobody
// does); false when `limit` passes first.
bool wait_until_program_lock_free(std::string_view image, pid_t holder, std::chrono::milliseconds limit);

// The start lock of one program, held for a scope: one starter at a time.
class ProgramStart {
 public:
  // Waits for the start lock. Without a lock file (a folder that cannot be
  // written) it holds nothing and says so in the log; the starts go on.
  static ProgramStart take(std::string_view image);
  // Takes it only when no other starter holds it.
  static std::optional<ProgramStart> try_take(std::string_view image);

  const std::string& image() const { return image_; }
  std::optional<pid_t> holder() const { return program_lock_holder(image_); }

  // Starts one copy through `start` unless one holds the lock, and waits
  // (at most `limit`) until the new copy holds it or has ended.
  struct Outcome {
    enum class Kind { AlreadyRunning, Started, StartFailed } kind = Kind::AlreadyRunning;
    pid_t pid = 0;  // the holder, or the copy started
    Error error;    // why the start failed
  };
  Outcome start_unless_running(const std::function<Result<pid_t>()>& start,
                               std::chrono::milliseconds limit = kLockHoldWait) const;
  // Ends the holder: asks it to end (SIGTERM) and waits up to `grace` until
  // its lock is free, so it finishes its work; one still holding it then is
  // killed and waited for up to `kill_wait`.
  struct Ended {
    enum class Kind { NoneRunning, Ended, Killed, StillRunning } kind = Kind::NoneRunning;
    pid_t pid = 0;
  };
  Ended end_holder(std::chrono::milliseconds grace, std::chrono::milliseconds kill_wait) const;

 private:
  ProgramStart(std::string image, FileLock lock) : image_(std::move(image)), lock_(std::move(lock)) {}
  std::string image_;
  FileLock lock_;
};

}  // namespace lumivista::platform
