/*
 * Starts children with posix_spawn and reads /proc to find, test and kill running processes. Each
 * way to spawn follows the same order: prepare resolves the program and records the folder change
 * in a SpawnSetup, the stream actions and signal resets are added, and SpawnStrings builds argv
 * and envp just before the call. A started child stays a zombie until somebody waits for it, so
 * each path reaps: run before it returns, spawn_detached and ~Child on a background thread,
 * Child's own waits otherwise. The process queries stack up: list_processes feeds find_processes,
 * which feeds find_own_processes, which kill_by_image_name signals.
 */
#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/env.hpp"

// POSIX leaves this declaration to the program. SpawnStrings takes the child's base environment
// from it.
extern char** environ;

namespace lumivista::platform {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

std::string ExitStatus::code_text() const {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

namespace {

// The regular-file test is needed because X_OK on a folder only means it may be entered. stat
// follows links, so a link to an executable counts.
bool is_executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Closes a descriptor once, whatever path leaves the scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Setting -1 after the close keeps the destructor from closing a number that the system may have
  // given to another file since.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// argv and envp for posix_spawn, owning their texts.
struct SpawnStrings {
  // The two stores own the texts and the two pointer lists point into them, so the object has to
  // live until posix_spawn returns.
  std::vector<std::string> argv_store;
  std::vector<std::string> env_store;
  std::vector<char*> argv;
  std::vector<char*> envp;

  explicit SpawnStrings(const Command& cmd) {
    argv_store.reserve(cmd.args.size() + 1);
    // argv[0] is the name as the caller gave it, not the resolved path: "ls" found as /usr/bin/ls
    // still sees "ls".
    argv_store.push_back(cmd.program);
    for (const auto& a : cmd.args) argv_store.push_back(a);
    // Pointers are taken only once the store is complete. A vector that grows moves its strings,
    // and a short string keeps its bytes inside itself, so earlier pointers would dangle. The same
    // order holds for env_store below.
    for (auto& s : argv_store) argv.push_back(s.data());
    argv.push_back(nullptr);

    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      std::string_view name = entry.substr(0, eq);
      bool overridden = false;
      // Our own entry is dropped when the command sets the same name, so the two never stand side
      // by side: with LANG=C here and LANG=de in cmd.env, the child gets just LANG=de.
      for (const auto& [k, v] : cmd.env) {
        if (k == name) overridden = true;
      }
      if (!overridden) env_store.emplace_back(entry);
    }
    for (const auto& [k, v] : cmd.env) env_store.push_back(k + "=" + v);
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
};

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

  // The child starts with no blocked signals and the usual dispositions, even
  // when the thread that starts it blocks or ignores some.
  void reset_signals(short extra_flags) {
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // A handler is reset by exec anyway, but an ignored signal stays ignored across it, so these
    // must be named to get their default action back.
    for (int s : {SIGPIPE, SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM}) {
      sigaddset(&defaults, s);
    }
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    ::posix_spawnattr_setflags(&attr_, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Resolves the program and checks the working folder; the common start of
// both ways to spawn.
Result<std::string> prepare(const Command& cmd, SpawnSetup& setup) {
  // The search runs in this process before the spawn, so a PATH set in cmd.env does not influence
  // which program is found.
  auto path = find_program(cmd.program);
  if (!path) return fail(path.error());
  if (cmd.working_dir) {
    std::error_code ec;
    // With the error code given, a folder that is missing or cannot be looked at yields false and
    // no exception. Checking here lets the error name the folder, where a failed spawn would give
    // only an error number.
    if (!fs::is_directory(*cmd.working_dir, ec)) {
      return fail("working folder not found: {}", cmd.working_dir->string());
    }
    ::posix_spawn_file_actions_addchdir_np(setup.actions(), cmd.working_dir->c_str());
  }
  return path->string();
}

// Exactly one side is filled for an ended child: exit(3) gives code 3 and signal 0, a SIGKILL
// gives no code and signal 9.
ExitStatus status_from_wait(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  else if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  return s;
}

// waitpid repeated over interruptions. Gives the pid once reaped, 0 under WNOHANG while the child
// runs, or -1 with errno left for the caller.
pid_t wait_pid(pid_t pid, int* st, int flags) {
  for (;;) {
    pid_t r = ::waitpid(pid, st, flags);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// Reads all that is there now; true while the stream is still open. The descriptor must be
// non-blocking, or the read after the last data would hang and starve the other pipe.
bool drain(int fd, std::string& out) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;  // still open, nothing more now
    return false;                               // end of stream (or a read error)
  }
}

bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// Reads to the end without asking for a size, since /proc files report 0. A file that cannot be
// opened gives an empty text, as happens when a process ends between listing and look.
std::string read_small_file(const std::string& path) {
  std::string out;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      // The bound is checked after each append, so the text can exceed 1 MiB by less than one
      // buffer.
      if (out.size() > (1u << 20)) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return out;
}

// A path ending in '/' gives an empty part. The result is a view into the argument's text.
std::string_view last_part(std::string_view p) {
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace

Result<fs::path> find_program(std::string_view program) {
  if (program.empty()) return fail("program not found");
  // Taken without a look at the file; if it is missing, posix_spawn reports it later.
  if (program.find('/') != std::string_view::npos) return fs::path(program);
  std::string search = env_text("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::string_view rest(search);
  for (;;) {
    auto colon = rest.find(':');
    // Without a further colon the rest is the last entry. PATH "/opt/a::/bin" and "tool" try
    // /opt/a/tool, then tool in the current folder (given as ./tool), then /bin/tool.
    std::string_view dir = rest.substr(0, colon);
    // An empty PATH entry means the current folder.
    std::string candidate = dir.empty() ? std::string(program) : fmt::format("{}/{}", dir, program);
    if (is_executable_file(candidate)) return fs::path(dir.empty() ? "./" + candidate : candidate);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return fail("program not found");
}

Result<Output> run(const Command& cmd, std::optional<std::chrono::milliseconds> time_limit) {
  SpawnSetup setup;
  auto path = prepare(cmd, setup);
  if (!path) return fail(path.error());

  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps a child started by another thread at this moment from inheriting a write
  // end, which would hold back our end of stream. The dup2 copies on 1 and 2 do not carry the
  // flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(Error::from_errno(errno));
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(Error::from_errno(errno));
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  ::posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(setup.actions(), out_w.get(), 1);
  ::posix_spawn_file_actions_adddup2(setup.actions(), err_w.get(), 2);
  setup.reset_signals(0);

  SpawnStrings strings(cmd);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path->c_str(), setup.actions(), setup.attr(), strings.argv.data(),
                         strings.envp.data());
  // posix_spawn returns the error number itself, so rc is used and not errno.
  if (rc != 0) return fail(Error::from_errno(rc));
  // Our copies of the write ends must go, or the pipes would never report end of stream.
  out_w.reset();
  err_w.reset();
  ::fcntl(out_r.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_r.get(), F_SETFL, O_NONBLOCK);

  std::optional<Steady::time_point> deadline;
  if (time_limit) deadline = Steady::now() + *time_limit;
  // The timeout for poll: -1 waits without limit. Rounding up makes 0.4 ms left count as 1, so 0
  // appears only once the deadline is reached; the cap keeps a long limit within int.
  auto remaining_ms = [&]() -> int {
    if (!deadline) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Steady::now()).count();
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
  };

  Output result;
  // A stream ends only when every process holding its write end has closed it, including programs
  // the child started that inherited it.
  bool out_open = true, err_open = true;
  bool timed_out = false;
  // Both pipes are read as data comes, so a child that fills one of them
  // while we wait on the other cannot block.
  while (out_open || err_open) {
    pollfd fds[2];
    nfds_t n = 0;
    if (out_open) fds[n++] = {out_r.get(), POLLIN, 0};
    if (err_open) fds[n++] = {err_r.get(), POLLIN, 0};
    int timeout = remaining_ms();
    if (deadline && timeout == 0) {
      timed_out = true;
      break;
    }
    int pr = ::poll(fds, n, timeout);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pr == 0) continue;  // the deadline is checked at the top
    for (nfds_t i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
      // The array is packed, so once stdout has ended stderr sits at index 0; the descriptor tells
      // them apart, not the index.
      if (fds[i].fd == out_r.get()) out_open = drain(out_r.get(), result.stdout_bytes);
      else err_open = drain(err_r.get(), result.stderr_bytes);
    }
  }
  out_r.reset();
  err_r.reset();

  int st = 0;
  if (!deadline) {
    if (wait_pid(pid, &st, 0) < 0) return fail(Error::from_errno(errno));
    result.status = status_from_wait(st);
    return result;
  }
  // The streams are closed (or the time is up); the child may still run.
  for (;;) {
    // Asked at least once even after a timeout: a child that has ended while another process kept
    // its pipe open still gives an Output with what was read.
    pid_t r = wait_pid(pid, &st, WNOHANG);
    if (r == pid) {
      result.status = status_from_wait(st);
      return result;
    }
    if (r < 0) return fail(Error::from_errno(errno));
    if (timed_out || remaining_ms() == 0) break;
    // waitpid takes no time limit, so the child is polled every 10 ms, or sooner when less is
    // left.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(10, remaining_ms())));
  }
  ::kill(pid, SIGKILL);
  // Reaps the killed child so no zombie stays. The output captured so far is dropped with the
  // error.
  wait_pid(pid, &st, 0);
  return fail("process {} ({}) still running after {} ms: killed", pid, cmd.program, time_limit->count());
}

Result<pid_t> spawn_detached(const Command& cmd) {
  SpawnSetup setup;
  auto path = prepare(cmd, setup);
  if (!path) return fail(path.error());
  for (int fd : {0, 1, 2}) {
    ::posix_spawn_file_actions_addopen(setup.actions(), fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // As leader of a new session the child has no controlling terminal, so a hangup of ours does not
  // reach it.
  setup.reset_signals(POSIX_SPAWN_SETSID);

  SpawnStrings strings(cmd);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path->c_str(), setup.actions(), setup.attr(), strings.argv.data(),
                         strings.envp.data());
  if (rc != 0) return fail(Error::from_errno(rc));
  // The thread holds its own copy of the pid, as this call returns long before the child ends. It
  // is the one that waits for this pid; no other code should.
  std::thread([pid] {
    int st = 0;
    wait_pid(pid, &st, 0);
  }).detach();
  return pid;
}

std::string image_name_from(std::string_view cmdline, std::string_view exe_target) {
  // "/opt/app/tool", a zero byte and "--x" give "tool". An empty argv[0], or one ending in '/',
  // falls through to the link target.
  std::string_view argv0 = cmdline.substr(0, cmdline.find('\0'));
  if (!argv0.empty()) {
    auto name = last_part(argv0);
    if (!name.empty()) return std::string(name);
  }
  // A replaced or removed executable reads "<path> (deleted)".
  constexpr std::string_view deleted = " (deleted)";
  if (exe_target.ends_with(deleted)) exe_target.remove_suffix(deleted.size());
  return std::string(last_part(exe_target));
}

namespace {

std::string image_name_of(pid_t pid) {
  std::string base = fmt::format("/proc/{}", pid);
  std::string cmdline = read_small_file(base + "/cmdline");
  std::string exe;
  if (cmdline.empty() || cmdline[0] == '\0') {
    char buf[4096];
    ssize_t n = ::readlink((base + "/exe").c_str(), buf, sizeof buf);
    // readlink adds no terminating zero, so the length comes from its result.
    if (n > 0) exe.assign(buf, static_cast<size_t>(n));
  }
  return image_name_from(cmdline, exe);
}

}  // namespace

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    if (!all_digits(e->d_name)) continue;
    auto pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
    std::string name = image_name_of(pid);
    // Zombies and kernel threads have an empty command line and no readable exe link, so they drop
    // out here, as does a process that ended during the listing.
    if (name.empty()) continue;
    out.push_back({pid, std::move(name)});
  }
  ::closedir(dir);
  return out;
}

std::vector<pid_t> find_processes(std::string_view image_name) {
  std::vector<pid_t> pids;
  for (const auto& p : list_processes()) {
    if (p.image_name == image_name) pids.push_back(p.pid);
  }
  return pids;
}

bool is_running(std::string_view image_name) { return !find_processes(image_name).empty(); }

std::vector<pid_t> find_own_processes(std::string_view image_name) {
  std::vector<pid_t> own;
  const pid_t self = ::getpid();
  const uid_t uid = ::geteuid();
  for (pid_t pid : find_processes(image_name)) {
    if (pid == self) continue;
    struct stat st{};
    // The owner of /proc/<pid> stands for the process's user. A failed stat means the process has
    // gone, and it is skipped.
    if (::stat(fmt::format("/proc/{}", pid).c_str(), &st) != 0 || st.st_uid != uid) continue;
    own.push_back(pid);
  }
  return own;
}

pid_t current_process_id() { return ::getpid(); }

// The guard matters: kill with 0 reaches our whole process group, and a negative number a group or
// everything we may signal.
bool kill_process(pid_t pid) { return pid > 0 && ::kill(pid, SIGKILL) == 0; }

std::optional<std::string> signal_abbreviation(int signal) {
  const char* name = ::sigabbrev_np(signal);
  if (!name) return std::nullopt;
  return std::string(name);
}

bool process_running(pid_t pid) {
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only tests for the process. A zombie still answers it, so the
  // state is read as well.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  // "<pid> (<comm>) <state> ...": the name may hold spaces and parentheses.
  std::string stat = read_small_file(fmt::format("/proc/{}/stat", pid));
  // The last ')' ends the name whatever it holds: in "42 (a) b) S 1" the state S stands two places
  // after it.
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;  // no /proc: it answered the signal
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

Result<size_t> kill_by_image_name(std::string_view image_name) {
  size_t killed = 0;
  std::optional<Error> failure;
  for (pid_t pid : find_own_processes(image_name)) {
    if (::kill(pid, SIGKILL) == 0) {
      // A process that ended on its own meanwhile (ESRCH) is neither counted nor an error. The
      // first other failure is kept while the rest are still signalled, and is then returned in
      // place of the count.
      ++killed;
    } else if (errno != ESRCH && !failure) {
      failure = Error::from_errno(errno).add_context(fmt::format("kill {} ({})", pid, image_name));
    }
  }
  if (failure) return fail(std::move(*failure));
  return killed;
}

Result<std::unique_ptr<Child>> Child::start(const fs::path& program, const std::vector<std::string>& args) {
  // A bare file name is a file of the working folder, never a PATH search.
  std::string name = program.string();
  Command cmd(name.find('/') == std::string::npos ? "./" + name : name);
  cmd.args = args;
  return start(cmd);
}

Result<std::unique_ptr<Child>> Child::start(const Command& cmd) {
  SpawnSetup setup;
  auto path = prepare(cmd, setup);
  if (!path) return fail(path.error());
  setup.reset_signals(0);
  SpawnStrings strings(cmd);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path->c_str(), setup.actions(), setup.attr(), strings.argv.data(),
                         strings.envp.data());
  if (rc != 0) return fail(Error::from_errno(rc));
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Child>(new Child(pid));
}

Child::~Child() {
  // A child still running is not ended here, only waited for, on a thread that has its own copy of
  // the pid because the object is going away.
  if (reaped_) return;
  std::thread([pid = pid_] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

Result<bool> Child::try_wait() {
  // Once reaped, the pid may belong to another process, so it is never waited for again; the
  // stored status serves.
  if (reaped_) return true;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(Error::from_errno(errno));
  if (r == 0) return false;
  reaped_ = true;
  status_ = status_from_wait(st);
  return true;
}

Result<ExitStatus> Child::wait() {
  // Also refused after try_wait or wait_for has seen the end; exit_status holds the result then.
  if (reaped_) return fail("process {} was already waited for", pid_);
  int st = 0;
  if (wait_pid(pid_, &st, 0) < 0) return fail(Error::from_errno(errno));
  reaped_ = true;
  status_ = status_from_wait(st);
  return *status_;
}

Result<bool> Child::wait_for(std::chrono::milliseconds limit) {
  const auto end = Steady::now() + limit;
  for (;;) {
    auto ended = try_wait();
    // The look comes before the time check, so a limit of zero still asks once. A failed wait
    // returns at once as an error.
    if (!ended || *ended) return ended;
    if (Steady::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Child::terminate() {
  // Until it is reaped even an ended child keeps its pid, so the signal cannot reach a stranger;
  // after that it could, hence the check.
  if (!reaped_) ::kill(pid_, SIGKILL);
}

Child::Stop Child::stop(std::chrono::milliseconds grace, std::chrono::milliseconds kill_wait) {
  if (reaped_) return Stop::Ended;
  ::kill(pid_, SIGTERM);
  // A failed wait means the child is no longer ours to wait for: ended.
  if (auto ended = wait_for(grace); !ended || *ended) return Stop::Ended;
  ::kill(pid_, SIGKILL);
  // SIGKILL does not take effect at once, so the end is awaited again; the whole call takes about
  // grace plus kill_wait at most.
  auto ended = wait_for(kill_wait);
  return ended && *ended ? Stop::Killed : Stop::StillRunning;
}

}  // namespace lumivista::platform
