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
// whoever started it, and waits until the lock is free; only a holder the
// lock names by a pid is ever signalled, looked at again right before each
// signal.
//
// Both locks live in "locks" of the data folder ($ProgramData/LumiVista), so
// the copies that share one print queue and one settings folder exclude each
// other, and a test with a data folder of its own is apart from every other.
// A program is named by its image name ("lumivista-printer.exe").
//
// Whatever stands at a lock path, nothing blocks on it and only a regular
// file at the path itself, with no other name, serves: what can go without
// losing anything (an empty folder, a FIFO, a socket, a device node, a
// link, a second name of a file) is replaced by a lock file at the next
// start or look, under a lock on the "locks" folder itself; a
// folder with content there, a "locks" that is no folder, or a folder where
// no lock file can be made is left as it is, and the program does not run,
// since it cannot tell it is the only copy. A holder looks at its lock path
// whenever the folders change: a file removed or replaced meanwhile is
// taken again, unless another copy holds the new one, and then the holder
// gives way. A file another program holds may be given a second name at
// this path (a tool that links files alike): that name is not this
// program's lock, while a holder whose path still names its own file keeps
// it, however many names it has. A holder mends its own path by removing
// the name there; anyone else cannot tell which name is the holder's own,
// so every program lock's name of that file goes, and its holder takes a
// file of its own again.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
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
// How often a holder looks at its lock path where it cannot be told of a
// change there.
inline constexpr std::chrono::milliseconds kLockLookStep{std::chrono::seconds(1)};

// "<data folder>/locks".
std::filesystem::path program_lock_folder();

// No call of this process drops a lock it holds or is taking. The run lock
// is a record lock, which the process loses when any of its descriptors of
// that file closes; so every call that opens a run lock file (the looks
// below, the takers, the keeper) does so under the registry's outer guard,
// from its look at what the process holds to its close, and a thread taking
// the lock meanwhile waits for it. The start locks are flocks, whose takers
// never wait on that guard.

// The process that holds the program's lock; none when nobody does (no lock
// file, or nothing there that can be one). This process when it holds it
// itself. A holder the lock cannot name by a pid is given as F_GETLK names
// it: -1 for an open-file-description lock, 0 for a process in a PID
// namespace this one cannot see. An error when the lock could not be looked
// at (its folder or file not opened or looked at: no descriptor or no
// memory to be had, say), which tells nothing of a holder.
Result<std::optional<pid_t>> find_program_lock_holder(std::string_view image);
// The same, a look that failed giving none: for the waits, which look
// again, and the starters, whose start the lock path's readiness refuses
// on the same failure.
std::optional<pid_t> program_lock_holder(std::string_view image);

// "pid=<n>", or why a holder has no pid that could be signalled.
std::string holder_text(pid_t holder);

// A program's first step: takes its lock for the life of the process. Gives
// the pid of the copy that holds it instead, or an error when the lock
// cannot serve (see above): the program must not run then.
Result<std::optional<pid_t>> hold_program_lock(std::string_view image);

// hold_program_lock with the outcome logged under `log_target`: Held, or
// another copy holds the lock (the caller ends at once with 0), or the lock
// cannot serve (the caller ends at once with 1).
enum class OwnLock { Held, AnotherCopy, CannotServe };
OwnLock hold_program_lock_or_say_why(std::string_view image, std::string_view log_target);

// The one line of a program that does not run for want of its lock.
void say_program_lock_cannot_serve(std::string_view log_target, const Error& why);

// While the program runs, its held lock is looked after on a thread of its
// own, at each change in the data folder or its "locks" (every `every`
// where changes cannot be watched): a lock file removed or replaced is made
// or taken again; when another copy holds the file at the path by then,
// the line is logged under `log_target` and `give_way` runs once (the
// program ends in order, a printer service after the picture it is
// sending).
void keep_program_lock(std::string_view image, std::string_view log_target, std::function<void()> give_way,
                       std::chrono::milliseconds every = kLockLookStep);

// A starter's look before it starts the program, under its start lock: the
// program's lock path made ready to serve (mended where it can be); an
// error says why the program cannot run on this data folder. Opens the lock
// file under the outer guard, as the looks above do.
Status ready_program_lock_path(std::string_view image);

// Waits until `pid` (a copy just started) holds `image`'s lock, or anyone
// does, or it has ended, at most `limit`.
void wait_until_program_lock_held(std::string_view image, pid_t pid, std::chrono::milliseconds limit = kLockHoldWait);

// Waits until `holder` no longer holds `image`'s lock (0: until nobody
// does); false when `limit` passes first.
bool wait_until_program_lock_free(std::string_view image, pid_t holder, std::chrono::milliseconds limit);

// The signals a holder can be sent: Term asks it to end in order, Kill ends
// it at once.
enum class HolderSignal { Term, Kill };

// The start lock of one program, held for a scope: one starter at a time.
class ProgramStart {
 public:
  // Waits for the start lock. Without a lock file that can serve it holds
  // nothing and says so in the log; the starts go on, the program's own
  // lock still deciding.
  static ProgramStart take(std::string_view image);
  // Takes it only when no other starter holds it.
  static std::optional<ProgramStart> try_take(std::string_view image);

  ProgramStart(ProgramStart&& other) noexcept;
  ProgramStart& operator=(ProgramStart&& other) noexcept;
  ProgramStart(const ProgramStart&) = delete;
  ProgramStart& operator=(const ProgramStart&) = delete;
  ~ProgramStart();

  const std::string& image() const { return image_; }
  std::optional<pid_t> holder() const { return program_lock_holder(image_); }

  // Starts one copy through `start` unless one holds the lock, and waits
  // (at most `limit`) until the new copy holds it or has ended. Nothing is
  // started where the lock path cannot serve (CannotRun, with why).
  struct Outcome {
    enum class Kind { AlreadyRunning, Started, StartFailed, CannotRun } kind = Kind::AlreadyRunning;
    pid_t pid = 0;  // the holder, or the copy started
    Error error;    // why the start failed, or why it cannot run
  };
  Outcome start_unless_running(const std::function<Result<pid_t>()>& start,
                               std::chrono::milliseconds limit = kLockHoldWait) const;

  // Sends `sig` to `pid` only while it is the holder of the program's lock:
  // looked at right before the signal, through a descriptor of the process
  // (pidfd), so a pid taken meanwhile by another process is never reached.
  // False when `pid` holds the lock no more (or is no pid greater than 0);
  // true once it was asked, also of a process not ours to signal.
  bool signal_holder(pid_t pid, HolderSignal sig) const;

  // Ends the holder: asks it to end (SIGTERM) and waits up to `grace` until
  // its lock is free, so it finishes its work; one still holding it then is
  // killed and waited for up to `kill_wait`. A holder the lock cannot name
  // by a pid is left alone (Unnamed, its pid as the lock gives it).
  struct Ended {
    enum class Kind { NoneRunning, Ended, Killed, StillRunning, Unnamed } kind = Kind::NoneRunning;
    pid_t pid = 0;
  };
  Ended end_holder(std::chrono::milliseconds grace, std::chrono::milliseconds kill_wait) const;

 private:
  ProgramStart(std::string image, FileLock lock, uint64_t held)
      : image_(std::move(image)), lock_(std::move(lock)), held_(held) {}
  std::string image_;
  FileLock lock_;
  // This lock's note among the lock files the process holds (0: none), by
  // which its other threads know the file: at this path it is still this
  // lock, however many names it has; at another path, no lock at all.
  uint64_t held_ = 0;
};

}  // namespace lumivista::platform
