// Program locks on Linux. The lock a program holds for its life is a POSIX
// record lock (fcntl) on "<image>.lock": F_GETLK names its holder's pid
// without taking it, and the system drops it as the holder ends. Such a
// lock belongs to the process, and closing any descriptor of that file drops
// it: this process keeps the one descriptor it locked with and never opens
// the file again (asked about its own lock, it answers from memory). The
// start lock is a flock (file_lock), which threads of one process also
// exclude each other with.
//
// What the process holds is noted in one registry (held_locks_linux.hpp);
// the lock paths are looked at, mended and taken by lock_path_linux.cpp,
// and a held run lock is looked after by lock_keeper_linux.cpp.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "platform/env.hpp"
#include "platform/held_locks_linux.hpp"
#include "platform/lock_keeper_linux.hpp"
#include "platform/lock_path_linux.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "platform/program_lock.hpp"

namespace lumivista::platform {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using namespace program_locks;

namespace {

// Waits look often at first (a restart takes milliseconds), then less often.
constexpr std::chrono::milliseconds kFirstPollStep{2};
constexpr std::chrono::milliseconds kLongestPollStep{50};

// A descriptor of the process `pid` (glibc 2.36's <sys/pidfd.h> cannot be
// used from C++), and a signal sent through one.
int open_process(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int signal_process(int process, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, process, sig, nullptr, 0));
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

Result<std::optional<pid_t>> find_program_lock_holder(std::string_view image) {
  using Found = std::optional<pid_t>;
  if (!usable_image(image)) return Found{};
  const fs::path path = run_lock_path(image);
  // Held from the look in the registry to the close of the file: a run lock
  // another thread of ours takes meanwhile would go with that close.
  HeldLocks::Taking taking(HeldLocks::here());
  if (HeldLocks::here().run_lock(taking, path)) return Found{::getpid()};
  auto dir = open_lock_folder(Make::None);
  if (!dir) {
    // Never held in this data folder, or no folder anyone could hold it in.
    const int err = dir.error().sys_errno();
    if (err == ENOENT || err == ENOTDIR) return Found{};
    return dir.error();
  }
  // Only a regular file is a lock; nothing else is even opened.
  atomic_file::Look looked;
  auto now = standing(dir->get(), path, &looked.facts);
  if (!now) return now.error();
  if (*now == Standing::Linked) {
    // Another name of a file (another program's lock, say) is nobody's
    // lock here: mended, and the program's own lock file looked at.
    auto file = open_lock_file(dir->get(), path, Names::AllRunLocks);
    if (!file) return file.error();
    return holder_of(file->get());
  }
  if (*now != Standing::File) return Found{};
  looked.standing = atomic_file::Standing::File;
  struct stat st{};
  auto opened = atomic_file::open_looked(dir->get(), path.filename(), looked, O_RDONLY, atomic_file::Links::Refuse, 0, &st);
  if (!opened) {
    // Gone, or something else put there, since the look: no lock file now.
    const int err = opened.error().sys_errno();
    if (err == ENOENT || err == ELOOP || err == EINVAL) return Found{};
    return opened.error().add_context(fmt::format("잠금 파일 열기 실패: {}", path.string()));
  }
  Descriptor file(*opened);
  if (!lock_file_itself(path, st)) {
    let_go_of(std::move(file));
    return Found{};
  }
  return holder_of(file.get());
}

std::optional<pid_t> program_lock_holder(std::string_view image) {
  return find_program_lock_holder(image).value_or(std::nullopt);
}

std::string holder_text(pid_t holder) {
  if (holder > 0) return fmt::format("pid={}", holder);
  if (holder == 0) return "pid 모름: 다른 PID 네임스페이스";
  return "pid 모름: 열린 파일 설명 잠금";
}

Result<std::optional<pid_t>> hold_program_lock(std::string_view image) {
  if (!usable_image(image)) return Error(fmt::format("잠금 이름이 올바르지 않음: {}", image));
  const fs::path path = run_lock_path(image);
  HeldLocks& held = HeldLocks::here();
  HeldLocks::Taking taking(held);
  if (held.run_lock(taking, path)) return std::optional<pid_t>{};
  auto taken = take_run_lock(path, Names::AllRunLocks);
  if (!taken) return taken.error();
  if (taken->other) return taken->other;
  held.note_run_lock(taking, path, taken->file.release());
  return std::optional<pid_t>{};
}

void say_program_lock_cannot_serve(std::string_view log_target, const Error& why) {
  log::error(log_target, "실행 잠금을 잡지 못함 (한 개만 실행되는지 확인할 수 없음) — 이 실행은 시작하지 않음: {}",
             why.full());
}

OwnLock hold_program_lock_or_say_why(std::string_view image, std::string_view log_target) {
  auto held = hold_program_lock(image);
  if (!held) {
    say_program_lock_cannot_serve(log_target, held.error());
    return OwnLock::CannotServe;
  }
  if (!*held) return OwnLock::Held;
  log::info(log_target, "{} 이미 실행 중 ({}) — 이 실행은 종료", image, holder_text(**held));
  return OwnLock::AnotherCopy;
}

void keep_program_lock(std::string_view image, std::string_view log_target, std::function<void()> give_way,
                       std::chrono::milliseconds every) {
  // The thread takes no signal: the program's own handling of them stays as
  // it is, whenever this is called.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  std::thread([keeper = LockKeeper(std::string(image), std::string(log_target)), give_way = std::move(give_way),
               every]() mutable {
    LockFolderWatch changes(every);
    for (;;) {
      changes.arm();
      if (!keeper.look()) break;
      changes.wait();
    }
    give_way();
  }).detach();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

Status ready_program_lock_path(std::string_view image) {
  if (!usable_image(image)) return Error(fmt::format("잠금 이름이 올바르지 않음: {}", image));
  const fs::path path = run_lock_path(image);
  // Our own lock file is never opened again (see above), and none another
  // thread of ours takes while this looks: held across the open and close.
  HeldLocks::Taking taking(HeldLocks::here());
  if (HeldLocks::here().run_lock(taking, path)) return {};
  auto file = open_lock_file(path, Names::AllRunLocks);
  if (!file) return file.error();
  return {};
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

ProgramStart ProgramStart::take(std::string_view image) {
  auto held = take_start_lock(image, true);
  if (!held) {
    warn_no_start_lock(image, held.error());
    return ProgramStart(std::string(image), FileLock(), 0);
  }
  start_lock_serves(image);
  return ProgramStart(std::string(image), std::move((*held)->lock), (*held)->id);
}

std::optional<ProgramStart> ProgramStart::try_take(std::string_view image) {
  auto held = take_start_lock(image, false);
  if (!held) {
    warn_no_start_lock(image, held.error());
    return ProgramStart(std::string(image), FileLock(), 0);
  }
  start_lock_serves(image);
  if (!*held) return std::nullopt;
  return ProgramStart(std::string(image), std::move((*held)->lock), (*held)->id);
}

ProgramStart::ProgramStart(ProgramStart&& other) noexcept
    : image_(std::move(other.image_)), lock_(std::move(other.lock_)), held_(std::exchange(other.held_, 0)) {}

ProgramStart& ProgramStart::operator=(ProgramStart&& other) noexcept {
  if (this != &other) {
    lock_.release();
    HeldLocks::here().forget(held_);
    image_ = std::move(other.image_);
    lock_ = std::move(other.lock_);
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

ProgramStart::~ProgramStart() {
  // Let go first: a thread of ours that finds the file meanwhile still
  // takes it as this lock, and waits no longer than the release.
  lock_.release();
  HeldLocks::here().forget(held_);
}

ProgramStart::Outcome ProgramStart::start_unless_running(const std::function<Result<pid_t>()>& start,
                                                         std::chrono::milliseconds limit) const {
  if (auto ready = ready_program_lock_path(image_); !ready) return {Outcome::Kind::CannotRun, 0, ready.error()};
  if (auto running = holder()) return {Outcome::Kind::AlreadyRunning, *running, {}};
  auto pid = start();
  if (!pid) return {Outcome::Kind::StartFailed, 0, pid.error()};
  wait_until_program_lock_held(image_, *pid, limit);
  return {Outcome::Kind::Started, *pid, {}};
}

bool ProgramStart::signal_holder(pid_t pid, HolderSignal which) const {
  if (pid <= 0 || pid == ::getpid()) return false;
  const int sig = which == HolderSignal::Kill ? SIGKILL : SIGTERM;
  Descriptor process(open_process(pid));
  if (process.get() < 0) {
    if (errno == ESRCH) return false;
    // Without process descriptors the look right before the signal is all.
    if (holder() != pid) return false;
    return ::kill(pid, sig) == 0 || errno != ESRCH;
  }
  // The process the descriptor names still held the lock after it was
  // opened: a pid taken by another process since would find it ended.
  if (holder() != pid) return false;
  return signal_process(process.get(), sig) == 0 || errno != ESRCH;
}

ProgramStart::Ended ProgramStart::end_holder(std::chrono::milliseconds grace,
                                             std::chrono::milliseconds kill_wait) const {
  auto pid = holder();
  if (!pid || *pid == ::getpid()) return {};
  if (*pid <= 0) return {Ended::Kind::Unnamed, *pid};
  // A holder gone meanwhile has let go; one not ours to signal is waited for.
  if (!signal_holder(*pid, HolderSignal::Term)) return {Ended::Kind::Ended, *pid};
  if (wait_until_program_lock_free(image_, *pid, grace)) return {Ended::Kind::Ended, *pid};
  if (!signal_holder(*pid, HolderSignal::Kill)) return {Ended::Kind::Ended, *pid};
  if (wait_until_program_lock_free(image_, *pid, kill_wait)) return {Ended::Kind::Killed, *pid};
  return {Ended::Kind::StillRunning, *pid};
}

}  // namespace lumivista::platform
