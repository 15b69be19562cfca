// Program locks on Linux. The lock a program holds for its life is a POSIX
// record lock (fcntl) on "<image>.lock": F_GETLK names its holder's pid
// without taking it, and the system drops it as the holder ends. Such a
// lock belongs to the process, and closing any descriptor of that file drops
// it: this process keeps the one descriptor it locked with and never opens
// the file again (asked about its own lock, it answers from memory). The
// start lock is a flock (file_lock), which threads of one process also
// exclude each other with.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/log.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/program_lock.hpp"

namespace lumivista::platform {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLog = "lumivista::platform::program_lock";
// Waits look often at first (a restart takes milliseconds), then less often.
constexpr std::chrono::milliseconds kFirstPollStep{2};
constexpr std::chrono::milliseconds kLongestPollStep{50};

// An image name is one plain path component.
bool usable_image(std::string_view image) {
  return !image.empty() && image != "." && image != ".." && image.find('/') == std::string_view::npos &&
         image.find('\0') == std::string_view::npos;
}

fs::path run_lock_path(std::string_view image) { return program_lock_folder() / fmt::format("{}.lock", image); }
fs::path start_lock_path(std::string_view image) {
  return program_lock_folder() / fmt::format("{}.start.lock", image);
}

// The run locks this process holds, by path, with their descriptors.
std::mutex& held_mutex() {
  static std::mutex m;
  return m;
}
std::map<fs::path, int>& held_here() {
  static std::map<fs::path, int> held;
  return held;
}

struct flock whole_file(short type) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return fl;
}

// The pid F_GETLK names for a write lock on `fd`; none when it is free.
std::optional<pid_t> holder_of(int fd) {
  struct flock fl = whole_file(F_WRLCK);
  if (::fcntl(fd, F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return std::nullopt;
  return fl.l_pid;
}

Result<fs::path> make_lock_folder() {
  fs::path folder = program_lock_folder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return Error::from_error_code(ec).add_context(fmt::format("잠금 폴더 만들기 실패: {}", folder.string()));
  }
  return folder;
}

template <class Done>
bool poll_until(std::chrono::milliseconds limit, Done done) {
  const auto end = Steady::now() + limit;
  auto step = kFirstPollStep;
  for (;;) {
    if (done()) return true;
    if (Steady::now() >= end) return false;
    std::this_thread::sleep_for(step);
    step = std::min(step * 2, kLongestPollStep);
  }
}

}  // namespace

fs::path program_lock_folder() { return program_data_root() / "LumiVista" / "locks"; }

std::optional<pid_t> program_lock_holder(std::string_view image) {
  if (!usable_image(image)) return std::nullopt;
  const fs::path path = run_lock_path(image);
  {
    std::lock_guard lock(held_mutex());
    if (held_here().contains(path)) return ::getpid();
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;  // never held in this data folder
  auto holder = holder_of(fd);
  ::close(fd);
  return holder;
}

Result<std::optional<pid_t>> hold_program_lock(std::string_view image) {
  if (!usable_image(image)) return Error(fmt::format("잠금 이름이 올바르지 않음: {}", image));
  if (auto folder = make_lock_folder(); !folder) return folder.error();
  const fs::path path = run_lock_path(image);
  std::lock_guard lock(held_mutex());
  if (held_here().contains(path)) return std::optional<pid_t>{};
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return Error::from_errno(errno).add_context(fmt::format("잠금 파일 열기 실패: {}", path.string()));
  }
  for (;;) {
    struct flock fl = whole_file(F_WRLCK);
    if (::fcntl(fd, F_SETLK, &fl) == 0) {
      held_here().emplace(path, fd);
      return std::optional<pid_t>{};
    }
    if (errno == EINTR) continue;
    if (errno != EACCES && errno != EAGAIN) {
      int err = errno;
      ::close(fd);
      return Error::from_errno(err).add_context(fmt::format("잠금 실패: {}", path.string()));
    }
    // Held: by whom, unless it was let go in between.
    if (auto other = holder_of(fd)) {
      ::close(fd);
      return std::optional<pid_t>(*other);
    }
  }
}

std::optional<pid_t> hold_program_lock_or_warn(std::string_view image, std::string_view log_target) {
  auto held = hold_program_lock(image);
  if (!held) {
    log::warn(log_target, "실행 잠금을 잡지 못함 (한 개만 실행되는지 확인할 수 없음): {}", held.error().full());
    return std::nullopt;
  }
  return *held;
}

bool hold_program_lock_or_say_why(std::string_view image, std::string_view log_target) {
  auto other = hold_program_lock_or_warn(image, log_target);
  if (!other) return true;
  log::info(log_target, "{} 이미 실행 중 (pid={}) — 이 실행은 종료", image, *other);
  return false;
}

void wait_until_program_lock_held(std::string_view image, pid_t pid, std::chrono::milliseconds limit) {
  poll_until(limit, [&] { return program_lock_holder(image).has_value() || !process_running(pid); });
}

bool wait_until_program_lock_free(std::string_view image, pid_t holder, std::chrono::milliseconds limit) {
  return poll_until(limit, [&] {
    auto now = program_lock_holder(image);
    return !now || (holder != 0 && *now != holder);
  });
}

namespace {

// The start lock's file, its folder made; an error for a name that is no
// plain path component.
Result<fs::path> start_lock_file(std::string_view image) {
  if (!usable_image(image)) return Error("잠금 이름이 올바르지 않음");
  if (auto folder = make_lock_folder(); !folder) return folder.error();
  return start_lock_path(image);
}

void warn_no_start_lock(std::string_view image, const Error& error) {
  log::warn(kLog, "{} 시작 잠금을 잡지 못함: {}", image, error.full());
}

}  // namespace

ProgramStart ProgramStart::take(std::string_view image) {
  auto file = start_lock_file(image);
  auto lock = file ? lock_file_exclusive(*file) : Result<FileLock>(file.error());
  if (!lock) {
    warn_no_start_lock(image, lock.error());
    return ProgramStart(std::string(image), FileLock());
  }
  return ProgramStart(std::string(image), std::move(*lock));
}

std::optional<ProgramStart> ProgramStart::try_take(std::string_view image) {
  auto file = start_lock_file(image);
  auto lock = file ? try_lock_file_exclusive(*file) : Result<std::optional<FileLock>>(file.error());
  if (!lock) {
    warn_no_start_lock(image, lock.error());
    return ProgramStart(std::string(image), FileLock());
  }
  if (!*lock) return std::nullopt;
  return ProgramStart(std::string(image), std::move(**lock));
}

ProgramStart::Outcome ProgramStart::start_unless_running(const std::function<Result<pid_t>()>& start,
                                                         std::chrono::milliseconds limit) const {
  if (auto running = holder()) return {Outcome::Kind::AlreadyRunning, *running, {}};
  auto pid = start();
  if (!pid) return {Outcome::Kind::StartFailed, 0, pid.error()};
  wait_until_program_lock_held(image_, *pid, limit);
  return {Outcome::Kind::Started, *pid, {}};
}

ProgramStart::Ended ProgramStart::end_holder(std::chrono::milliseconds grace,
                                             std::chrono::milliseconds kill_wait) const {
  auto pid = holder();
  if (!pid || *pid == ::getpid()) return {};
  // A holder gone meanwhile has let go; one not ours to signal is waited for.
  if (::kill(*pid, SIGTERM) != 0 && errno == ESRCH) return {Ended::Kind::Ended, *pid};
  if (wait_until_program_lock_free(image_, *pid, grace)) return {Ended::Kind::Ended, *pid};
  kill_process(*pid);
  if (wait_until_program_lock_free(image_, *pid, kill_wait)) return {Ended::Kind::Killed, *pid};
  return {Ended::Kind::StillRunning, *pid};
}

}  // namespace lumivista::platform
