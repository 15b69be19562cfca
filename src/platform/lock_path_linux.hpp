// What stands at a program's lock paths in "locks", made ready to serve
// and taken: the folder opened, what stands at a path told without opening
// it, mended under a flock on the folder, the lock file opened without
// waiting, a run lock and a start lock taken. Included only by the program
// locks' *_linux.cpp files.
//
// A lock path is looked at without following a link before it is opened,
// and opened without blocking and without following a link, so no FIFO or
// device holds anyone up; what stands there is mended under a flock on the
// "locks" folder, so two menders never remove what the other has just
// made. A regular file that is no lock at its path (a second name of a
// file, or a file this process holds at another path) is not opened there:
// it may be a lock file this process holds, which a close would let go.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "platform/file_lock.hpp"
#include "platform/net.hpp"

namespace lumivista::platform::program_locks {

// An image name is one plain path component.
bool usable_image(std::string_view image);

std::filesystem::path run_lock_path(std::string_view image);
std::filesystem::path start_lock_path(std::string_view image);

// The pid F_GETLK names for a write lock on `fd`; none when it is free.
std::optional<pid_t> holder_of(int fd);

bool same_file(const struct stat& a, const struct stat& b);

// A regular file that serves as the lock at `path`: one this process took
// there, or one with no other name that is none of ours.
bool lock_file_itself(const std::filesystem::path& path, const struct stat& st);

// A descriptor of a file that is no lock at its path is closed only when
// it is none of ours: closing a descriptor of a file this process holds a
// run lock on would let that lock go.
void let_go_of(Descriptor file);

// The "locks" folder, opened as a folder. When missing, made with the data
// folder (All), alone inside a data folder that is there (Folder), or not
// at all (None). An error when something else stands there or it cannot be
// made.
enum class Make { None, Folder, All };
Result<Descriptor> open_lock_folder(Make make);

// What stands at `path` (named in the folder `dir`), its link not followed.
// A regular file that is no lock there (see lock_file_itself) is Linked:
// another name of it may be another program's lock.
enum class Standing { Nothing, File, Linked, Folder, Other };
Result<Standing> standing(int dir, const std::filesystem::path& path, struct stat* found = nullptr);

// How much of a file that is no lock at the path a mend removes: the name
// at the path alone (the start locks, and a holder mending its own path),
// or every run lock's name of it but the one this process holds it by
// (anyone else: which name is a holder's own cannot be told, and a name
// left would pass for its program's lock, held by the other one).
enum class Names { AtThePath, AllRunLocks };

// A regular lock file at `path` in the folder `dir`, made when nothing
// stands there, opened for writing without blocking; what else stands
// there is mended first.
Result<Descriptor> open_lock_file(int dir, const std::filesystem::path& path, Names names);
Result<Descriptor> open_lock_file(const std::filesystem::path& path, Names names, Make make = Make::All);

// The run lock at `path` taken on the lock file there: its descriptor, or
// the pid of the process that holds it instead.
struct Taken {
  Descriptor file;
  std::optional<pid_t> other;
};
Result<Taken> take_run_lock(const std::filesystem::path& path, Names names, Make make = Make::All);

// The start lock of `image` taken (waiting for it when `wait`): its lock
// and its id among the locks the process holds, none when another starter
// holds it and `wait` is false, or an error where it cannot serve.
struct StartHeld {
  FileLock lock;
  uint64_t id = 0;
};
Result<std::optional<StartHeld>> take_start_lock(std::string_view image, bool wait);

// A start lock that cannot be taken is said when that begins, and when it
// serves again.
void warn_no_start_lock(std::string_view image, const Error& error);
void start_lock_serves(std::string_view image);

}  // namespace lumivista::platform::program_locks
