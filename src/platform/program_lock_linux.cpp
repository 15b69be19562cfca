// Program locks on Linux. The lock a program holds for its life is a POSIX
// record lock (fcntl) on "<image>.lock": F_GETLK names its holder's pid
// without taking it, and the system drops it as the holder ends. Such a
// lock belongs to the process, and closing any descriptor of that file drops
// it: this process keeps the one descriptor it locked with and never opens
// the file again (asked about its own lock, it answers from memory). The
// start lock is a flock (file_lock), which threads of one process also
// exclude each other with.
//
// A lock path is looked at without following a link (fstatat) before it is
// opened, and opened with O_NONBLOCK and O_NOFOLLOW, so no FIFO or device
// holds anyone up; what stands there is mended under a flock on the "locks"
// folder, so two menders never remove what the other has just made. A
// regular file that is no lock at its path (a second name of a file, or a
// file this process holds at another path) is not opened there: it may be
// a lock file this process holds, which a close would let go.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "platform/env.hpp"
#include "platform/net.hpp"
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
// A lock path that keeps changing while it is mended is given up on.
constexpr int kMendTries = 3;

// An image name is one plain path component.
bool usable_image(std::string_view image) {
  return !image.empty() && image != "." && image != ".." && image.find('/') == std::string_view::npos &&
         image.find('\0') == std::string_view::npos;
}

fs::path run_lock_path(std::string_view image) { return program_lock_folder() / fmt::format("{}.lock", image); }
fs::path start_lock_path(std::string_view image) {
  return program_lock_folder() / fmt::format("{}.start.lock", image);
}

// The run locks this process holds, by path, with their descriptors and
// their notes in names_here() (below). Never destroyed: the thread that
// looks after them may still run while the program ends.
struct HeldRun {
  int fd;
  uint64_t note;
};
std::mutex& held_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<fs::path, HeldRun>& held_here() {
  static auto* held = new std::map<fs::path, HeldRun>;
  return *held;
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

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Every lock file this process holds (its run locks, and the start locks
// its threads hold), by the path it took it at. A file of ours found at
// another lock path, alone or as a second name, is not that path's lock:
// it is never taken there, nor opened (a close would let a run lock go),
// and the name it was taken by is never removed. Never destroyed, as
// above; its mutex is always the last one taken.
struct HeldName {
  uint64_t id;
  fs::path path;
  dev_t dev;
  ino_t ino;
};
std::mutex& names_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<HeldName>& names_here() {
  static auto* held = new std::vector<HeldName>;
  return *held;
}

// A process forked from here that goes on without exec (a test's copy)
// takes locks of its own: both mutexes are held across the fork, so its
// child never finds one taken by a thread it does not have. Programs are
// started through posix_spawn, which runs none of this.
[[maybe_unused]] const bool kForkSafe = [] {
  ::pthread_atfork(
      [] {
        held_mutex().lock();
        names_mutex().lock();
      },
      [] {
        names_mutex().unlock();
        held_mutex().unlock();
      },
      [] {
        names_mutex().unlock();
        held_mutex().unlock();
      });
  return true;
}();

// The note of the file `fd` held by `path`; 0 when it cannot be looked at.
uint64_t note_held(const fs::path& path, int fd) {
  static uint64_t last = 0;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return 0;
  std::lock_guard lock(names_mutex());
  names_here().push_back({++last, path, st.st_dev, st.st_ino});
  return last;
}

void forget_held(uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(names_mutex());
  std::erase_if(names_here(), [&](const HeldName& h) { return h.id == id; });
}

// The path this process holds the file `st` by, if it holds it.
std::optional<fs::path> held_by(const struct stat& st) {
  std::lock_guard lock(names_mutex());
  for (const auto& h : names_here()) {
    if (h.dev == st.st_dev && h.ino == st.st_ino) return h.path;
  }
  return std::nullopt;
}

// A regular file that serves as the lock at `path`: one this process took
// there, or one with no other name that is none of ours.
bool lock_file_itself(const fs::path& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return false;
  if (auto ours = held_by(st)) return *ours == path;
  return st.st_nlink == 1;
}

// A descriptor of a file that is no lock at its path is closed only when
// it is none of ours: closing a descriptor of a file this process holds a
// run lock on would let that lock go.
void let_go_of(Descriptor file) {
  struct stat st{};
  if (::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) && held_by(st)) (void)file.release();
}

// The "locks" folder, opened as a folder. When missing, made with the data
// folder (All), alone inside a data folder that is there (Folder), or not
// at all (None). An error when something else stands there or it cannot be
// made.
enum class Make { None, Folder, All };
Result<Descriptor> open_lock_folder(Make make) {
  const fs::path folder = program_lock_folder();
  for (bool made = false;; made = true) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) return Descriptor(fd);
    const int err = errno;
    if (err == ENOTDIR) {
      return Error::from_errno(err).add_context(fmt::format("잠금 폴더가 폴더가 아님: {}", folder.string()));
    }
    if (err != ENOENT || make == Make::None || made) {
      return Error::from_errno(err).add_context(fmt::format("잠금 폴더 열기 실패: {}", folder.string()));
    }
    std::error_code ec;
    if (make == Make::All) {
      fs::create_directories(folder, ec);
    } else if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
      ec = std::error_code(errno, std::generic_category());
    }
    if (ec) {
      return Error::from_error_code(ec).add_context(fmt::format("잠금 폴더 만들기 실패: {}", folder.string()));
    }
  }
}

// What stands at `path` (named in the folder `dir`), its link not followed.
// A regular file that is no lock there (see lock_file_itself) is Linked:
// another name of it may be another program's lock.
enum class Standing { Nothing, File, Linked, Folder, Other };
Result<Standing> standing(int dir, const fs::path& path, struct stat* found = nullptr) {
  struct stat st{};
  if (::fstatat(dir, path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Standing::Nothing;
    return Error::from_errno(errno).add_context(fmt::format("잠금 파일 확인 실패: {}", path.string()));
  }
  if (found) *found = st;
  if (S_ISREG(st.st_mode)) return lock_file_itself(path, st) ? Standing::File : Standing::Linked;
  return S_ISDIR(st.st_mode) ? Standing::Folder : Standing::Other;
}

// How much of a file that is no lock at the path a mend removes: the name
// at the path alone (the start locks, and a holder mending its own path),
// or every run lock's name of it but the one this process holds it by
// (anyone else: which name is a holder's own cannot be told, and a name
// left would pass for its program's lock, held by the other one).
enum class Names { AtThePath, AllRunLocks };

bool run_lock_name(std::string_view name) { return name.ends_with(".lock") && !name.ends_with(".start.lock"); }

// The names in the folder `dir` of the file `st` that are run locks', but
// `first`, which comes first, and the one this process holds it by.
std::vector<std::string> run_lock_names_of(int dir, const struct stat& st, const std::string& first) {
  std::vector<std::string> names{first};
  Descriptor listed(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* entries = listed.get() >= 0 ? ::fdopendir(listed.get()) : nullptr;
  if (!entries) return names;
  (void)listed.release();
  const auto ours = held_by(st);
  while (const dirent* entry = ::readdir(entries)) {
    struct stat there{};
    if (!run_lock_name(entry->d_name) || entry->d_name == first || (ours && ours->filename() == entry->d_name)) {
      continue;
    }
    if (::fstatat(dir, entry->d_name, &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(there.st_mode) &&
        same_file(there, st)) {
      names.emplace_back(entry->d_name);
    }
  }
  ::closedir(entries);
  return names;
}

// What stands at `path` and is no lock file goes, unless it is a folder
// with content (an error then), under the flock on the folder `dir`. Of a
// regular file only names go (as `names` says); it stays under the others.
Status mend(int dir, const fs::path& path, Names names) {
  while (::flock(dir, LOCK_EX) != 0) {
    if (errno != EINTR) return Error::from_errno(errno).add_context("잠금 폴더 잠금 실패");
  }
  Status mended = [&]() -> Status {
    struct stat st{};
    auto now = standing(dir, path, &st);
    if (!now) return now.error();
    if (*now == Standing::Nothing || *now == Standing::File) return {};
    if (*now == Standing::Linked) {
      const std::string here = path.filename().string();
      const auto gone = names == Names::AllRunLocks ? run_lock_names_of(dir, st, here) : std::vector{here};
      for (const auto& name : gone) {
        const fs::path named = path.parent_path() / name;
        if (::unlinkat(dir, name.c_str(), 0) != 0) {
          if (errno == ENOENT) continue;
          return Error::from_errno(errno).add_context(fmt::format("잠금 파일 자리 정리 실패: {}", named.string()));
        }
        log::info(kLog, "잠금 파일 자리에 있던 다른 이름도 있는 파일의 이름 치움: {}", named.string());
      }
      return {};
    }
    const bool folder = *now == Standing::Folder;
    if (::unlinkat(dir, path.filename().c_str(), folder ? AT_REMOVEDIR : 0) != 0) {
      if (folder && (errno == ENOTEMPTY || errno == EEXIST)) {
        return Error(fmt::format("잠금 파일 자리에 내용이 있는 폴더가 있음: {}", path.string()));
      }
      return Error::from_errno(errno).add_context(fmt::format("잠금 파일 자리 정리 실패: {}", path.string()));
    }
    log::info(kLog, "잠금 파일 자리에 있던 {} 치움: {}", folder ? "빈 폴더" : "파일이 아닌 것", path.string());
    return {};
  }();
  ::flock(dir, LOCK_UN);
  return mended;
}

// A regular lock file at `path` in the folder `dir`, made when nothing
// stands there, opened for writing without blocking; what else stands
// there is mended first.
Result<Descriptor> open_lock_file(int dir, const fs::path& path, Names names) {
  for (int tries = 0; tries < kMendTries; ++tries) {
    auto now = standing(dir, path);
    if (!now) return now.error();
    if (*now != Standing::Nothing && *now != Standing::File) {
      if (auto mended = mend(dir, path, names); !mended) return mended.error();
      continue;
    }
    int fd = ::openat(dir, path.filename().c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Something else came in between: looked at again.
      if (errno == ELOOP || errno == EISDIR || errno == ENXIO) continue;
      return Error::from_errno(errno).add_context(fmt::format("잠금 파일 열기 실패: {}", path.string()));
    }
    Descriptor file(fd);
    struct stat st{};
    if (::fstat(fd, &st) == 0 && lock_file_itself(path, st)) return file;
    // Something else came in between: looked at again.
    let_go_of(std::move(file));
  }
  return Error(fmt::format("잠금 파일 자리가 계속 바뀜: {}", path.string()));
}

Result<Descriptor> open_lock_file(const fs::path& path, Names names, Make make = Make::All) {
  auto dir = open_lock_folder(make);
  if (!dir) return dir.error();
  return open_lock_file(dir->get(), path, names);
}

// The run lock at `path` taken on the lock file there: its descriptor, or
// the pid of the process that holds it instead.
struct Taken {
  Descriptor file;
  std::optional<pid_t> other;
};
Result<Taken> take_run_lock(const fs::path& path, Names names, Make make = Make::All) {
  for (;;) {
    auto file = open_lock_file(path, names, make);
    if (!file) return file.error();
    struct flock fl = whole_file(F_WRLCK);
    if (::fcntl(file->get(), F_SETLK, &fl) == 0) return Taken{std::move(*file), std::nullopt};
    if (errno == EINTR) continue;
    if (errno != EACCES && errno != EAGAIN) {
      return Error::from_errno(errno).add_context(fmt::format("잠금 실패: {}", path.string()));
    }
    // Held: by whom, unless it was let go in between.
    if (auto other = holder_of(file->get())) return Taken{Descriptor(), other};
  }
}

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

// Looks after the run lock this process holds at `path`.
class LockKeeper {
 public:
  LockKeeper(std::string image, std::string log_target)
      : image_(std::move(image)), log_target_(std::move(log_target)), path_(run_lock_path(image_)) {}

  // False once another copy holds the lock file at the path.
  bool look() {
    std::lock_guard lock(held_mutex());
    auto held = held_here().find(path_);
    if (held == held_here().end()) return true;
    struct stat mine{}, there{};
    if (::fstat(held->second.fd, &mine) != 0) return true;
    // The path still names the file held, however many names it has been
    // given since: this lock, kept, and its name too.
    if (::lstat(path_.c_str(), &there) == 0 && S_ISREG(there.st_mode) && same_file(mine, there)) {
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
    forget_held(held->second.note);
    ::close(held->second.fd);
    held->second.fd = taken->file.release();
    held->second.note = note_held(path_, held->second.fd);
    trouble_.clear();
    log::info(log_target_, "{} 실행 잠금 파일이 없어지거나 바뀌어 다시 잡음: {}", image_, path_.string());
    return true;
  }

 private:
  std::string image_, log_target_;
  fs::path path_;
  std::string trouble_;
};

// Wakes the keeper when an entry of the data folder or of "locks" comes,
// goes or is renamed, so a holder at rest never wakes; where they cannot be
// watched (no inotify left, a folder missing), after `every`.
class LockFolderWatch {
 public:
  explicit LockFolderWatch(std::chrono::milliseconds every)
      : every_(every), fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

  // Before each look: a change after it wakes the next wait.
  void arm() {
    const fs::path locks = program_lock_folder();
    watched_ = fd_.get() >= 0 && watch(locks.parent_path()) && watch(locks);
  }
  void wait() {
    pollfd ready{fd_.get(), POLLIN, 0};
    ::poll(&ready, 1, watched_ ? -1 : static_cast<int>(every_.count()));
    char events[4096];
    while (fd_.get() >= 0 && ::read(fd_.get(), events, sizeof events) > 0) {
    }
  }

 private:
  bool watch(const fs::path& folder) {
    constexpr uint32_t kChanges =
        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    return ::inotify_add_watch(fd_.get(), folder.c_str(), kChanges) >= 0;
  }

  std::chrono::milliseconds every_;
  Descriptor fd_;
  bool watched_ = false;
};

}  // namespace

fs::path program_lock_folder() { return program_data_root() / "LumiVista" / "locks"; }

std::optional<pid_t> program_lock_holder(std::string_view image) {
  if (!usable_image(image)) return std::nullopt;
  const fs::path path = run_lock_path(image);
  {
    std::lock_guard lock(held_mutex());
    if (held_here().contains(path)) return ::getpid();
  }
  auto dir = open_lock_folder(Make::None);
  if (!dir) return std::nullopt;  // never held in this data folder
  // Only a regular file is a lock; nothing else is even opened.
  auto now = standing(dir->get(), path);
  if (!now) return std::nullopt;
  if (*now == Standing::Linked) {
    // Another name of a file (another program's lock, say) is nobody's
    // lock here: mended, and the program's own lock file looked at.
    auto file = open_lock_file(dir->get(), path, Names::AllRunLocks);
    if (!file) return std::nullopt;
    return holder_of(file->get());
  }
  if (*now != Standing::File) return std::nullopt;
  Descriptor file(::openat(dir->get(), path.filename().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  if (file.get() < 0) return std::nullopt;
  if (::fstat(file.get(), &st) != 0 || !lock_file_itself(path, st)) {
    let_go_of(std::move(file));
    return std::nullopt;
  }
  return holder_of(file.get());
}

std::string holder_text(pid_t holder) {
  if (holder > 0) return fmt::format("pid={}", holder);
  if (holder == 0) return "pid 모름: 다른 PID 네임스페이스";
  return "pid 모름: 열린 파일 설명 잠금";
}

Result<std::optional<pid_t>> hold_program_lock(std::string_view image) {
  if (!usable_image(image)) return Error(fmt::format("잠금 이름이 올바르지 않음: {}", image));
  const fs::path path = run_lock_path(image);
  std::lock_guard lock(held_mutex());
  if (held_here().contains(path)) return std::optional<pid_t>{};
  auto taken = take_run_lock(path, Names::AllRunLocks);
  if (!taken) return taken.error();
  if (taken->other) return taken->other;
  const int fd = taken->file.release();
  held_here().emplace(path, HeldRun{fd, note_held(path, fd)});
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
  {
    // Our own lock file is never opened again (see above).
    std::lock_guard lock(held_mutex());
    if (held_here().contains(path)) return {};
  }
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

namespace {

// A start lock that cannot be taken stays so until someone mends its path,
// and supervisors look every few seconds: said when it begins and when it
// ends, not on every look.
log::LastingStates& start_lock_states() {
  static auto* states = new log::LastingStates();
  return *states;
}

void warn_no_start_lock(std::string_view image, const Error& error) {
  if (start_lock_states().holds(std::string(image), error.full())) {
    log::warn(kLog, "{} 시작 잠금을 잡지 못함: {}", image, error.full());
  }
}

void start_lock_serves(std::string_view image) {
  if (start_lock_states().over(std::string(image))) log::info(kLog, "{} 시작 잠금 다시 잡음", image);
}

// The start lock of `image` taken (waiting for it when `wait`): its lock
// and the file's note in names_here(), none when another starter holds it
// and `wait` is false, or an error where it cannot serve.
struct StartHeld {
  FileLock lock;
  uint64_t id = 0;
};
Result<std::optional<StartHeld>> take_start_lock(std::string_view image, bool wait) {
  if (!usable_image(image)) return Error("잠금 이름이 올바르지 않음");
  const fs::path path = start_lock_path(image);
  // Start locks have nobody who would take a name of theirs again: of a
  // file with more than one name only the name at this path goes.
  auto file = open_lock_file(path, Names::AtThePath);
  if (!file) return file.error();
  const int fd = file->release();
  auto lock = lock_descriptor_exclusive(fd, wait);
  if (!lock) return lock.error();
  if (!*lock) return std::optional<StartHeld>{};
  return std::optional<StartHeld>(StartHeld{std::move(**lock), note_held(path, fd)});
}

}  // namespace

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
    forget_held(held_);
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
  forget_held(held_);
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
