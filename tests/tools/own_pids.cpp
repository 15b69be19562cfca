// Runs one test in a PID namespace of its own, as
// `unshare --pid --fork --mount-proc` does, with a reaper as the namespace's
// first process. Some tests end programs by image name (the pause, the
// restarts, the printer-service restart after a printer change); here they
// see only the test's own processes, so a kiosk of the same user or another
// run's programs stay out of their reach. When the test ends, every process
// it left behind in the namespace ends with it.
//   lumivista-own-pids <program> [arguments...]
// The program sees LUMIVISTA_OWN_PIDS=1 and a TMPDIR of its own, removed
// afterwards: pids repeat from one namespace to the next, so names that hold
// a pid stay apart only in folders apart. Where the machine allows no such
// namespace (no root, and no user namespaces), the program runs as it is,
// with LUMIVISTA_NO_OWN_PIDS saying why; the tests that end programs by
// name then skip with that reason.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace {

volatile sig_atomic_t g_forward_to = 0;

void forward(int sig) {
  if (g_forward_to > 0) ::kill(g_forward_to, sig);
}

void forward_termination_signals() {
  struct sigaction sa{};
  sa.sa_handler = forward;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(sig, &sa, nullptr);
}

void default_signals() {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::signal(sig, SIG_DFL);
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

[[noreturn]] void run_directly(char** argv, const std::string& why) {
  ::setenv("LUMIVISTA_NO_OWN_PIDS", why.c_str(), 1);
  ::unsetenv("LUMIVISTA_OWN_PIDS");
  ::execvp(argv[0], argv);
  std::fprintf(stderr, "lumivista-own-pids: cannot run %s: %s\n", argv[0], std::strerror(errno));
  std::_Exit(127);
}

bool write_text(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// What the helper and the namespace's first process report on the pipe:
// an empty text once the test runs in its namespace, else why it cannot.
void report(int fd, const std::string& why) {
  char message[256] = {};
  std::snprintf(message, sizeof message, "%s", why.empty() ? "ok" : why.c_str());
  (void)!::write(fd, message, sizeof message);
}

// A new PID and mount namespace for the children; without root, inside a
// user namespace that maps this user to itself. Empty on success, else why not.
std::string enter_namespaces() {
  if (::unshare(CLONE_NEWPID | CLONE_NEWNS) == 0) return {};
  const int root_errno = errno;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) == 0) {
    if (write_text("/proc/self/setgroups", "deny") &&
        write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
        write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      return {};
    }
    return std::string("cannot map this user into a user namespace: ") + std::strerror(errno);
  }
  return std::string("unshare(CLONE_NEWPID|CLONE_NEWNS) failed: ") + std::strerror(root_errno) +
         (uid == 0 ? "" : ", and no user namespace is allowed either");
}

// Waits for `pid`, forwarding termination signals to it meanwhile.
int wait_for(pid_t pid) {
  g_forward_to = pid;
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return exit_code_of(status);
    if (errno != EINTR) return 1;
  }
}

// The namespace's first process: a /proc of its own, the test as its child,
// and every orphan reaped until the test ends.
[[noreturn]] void be_first_process(char** argv, int report_fd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Nothing mounted here may reach the machine's namespace. In a chroot "/"
  // is no mount point; the /proc mount under the new one is what counts.
  const bool private_mounts = ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ||
                              ::mount(nullptr, "/proc", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  if (!private_mounts || ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    report(report_fd, std::string("cannot mount a private /proc: ") + std::strerror(errno));
    std::_Exit(1);
  }
  report(report_fd, "");
  ::close(report_fd);

  ::setenv("LUMIVISTA_OWN_PIDS", "1", 1);
  ::unsetenv("LUMIVISTA_NO_OWN_PIDS");
  forward_termination_signals();
  pid_t test = ::fork();
  if (test < 0) std::_Exit(1);
  if (test == 0) {
    default_signals();
    ::execvp(argv[0], argv);
    std::fprintf(stderr, "lumivista-own-pids: cannot run %s: %s\n", argv[0], std::strerror(errno));
    std::_Exit(127);
  }
  g_forward_to = test;
  for (;;) {
    int status = 0;
    pid_t ended = ::waitpid(-1, &status, 0);
    if (ended == test) std::_Exit(exit_code_of(status));  // the namespace's other processes end with it
    if (ended < 0 && errno != EINTR) std::_Exit(1);
  }
}

// Between this process and the namespace: it leaves the namespaces and makes
// the first process, so that this process keeps its own and can still run
// the program itself when the machine allows none.
[[noreturn]] void be_helper(char** argv, int report_fd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (std::string why = enter_namespaces(); !why.empty()) {
    report(report_fd, why);
    std::_Exit(1);
  }
  forward_termination_signals();
  pid_t first = ::fork();
  if (first < 0) {
    report(report_fd, std::string("fork: ") + std::strerror(errno));
    std::_Exit(1);
  }
  if (first == 0) be_first_process(argv, report_fd);
  ::close(report_fd);
  std::_Exit(wait_for(first));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fputs("Usage: lumivista-own-pids <program> [arguments...]\n"
               "Runs the program in a PID and mount namespace of its own with a private /proc\n"
               "(LUMIVISTA_OWN_PIDS=1); where the machine allows none, runs it as it is with\n"
               "LUMIVISTA_NO_OWN_PIDS saying why.\n",
               argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  char** program = argv + 1;
  // A test whose runner is gone ends, and with it the namespace.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const char* outer_value = std::getenv("TMPDIR");
  const std::optional<std::string> outer_tmp = outer_value ? std::optional<std::string>(outer_value) : std::nullopt;
  const std::string outer_tmpdir = outer_tmp && !outer_tmp->empty() ? *outer_tmp : "/tmp";
  std::string tmpdir = outer_tmpdir + "/lv-t-XXXXXX";
  if (!::mkdtemp(tmpdir.data())) run_directly(program, "mkdtemp in " + outer_tmpdir + ": " + std::strerror(errno));
  // Open as /tmp is: some tests run a program under a user of its own.
  ::chmod(tmpdir.c_str(), 01777);
  auto remove_tmpdir = [&] {
    std::error_code ec;
    std::filesystem::remove_all(tmpdir, ec);
  };
  auto fall_back = [&](const std::string& why) {
    remove_tmpdir();
    if (outer_tmp) {
      ::setenv("TMPDIR", outer_tmp->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    run_directly(program, why);
  };
  ::setenv("TMPDIR", tmpdir.c_str(), 1);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fall_back(std::string("pipe: ") + std::strerror(errno));
  forward_termination_signals();
  pid_t helper = ::fork();
  if (helper < 0) fall_back(std::string("fork: ") + std::strerror(errno));
  if (helper == 0) {
    ::close(pipe_fds[0]);
    be_helper(program, pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  char message[256] = {};
  ssize_t got = 0;
  while (got < static_cast<ssize_t>(sizeof message)) {
    ssize_t n = ::read(pipe_fds[0], message + got, sizeof message - static_cast<size_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  ::close(pipe_fds[0]);
  message[sizeof message - 1] = '\0';
  if (got == static_cast<ssize_t>(sizeof message) && std::strcmp(message, "ok") == 0) {
    int code = wait_for(helper);
    remove_tmpdir();
    return code;
  }
  (void)wait_for(helper);
  fall_back(got == static_cast<ssize_t>(sizeof message) ? message : "the namespace's first process ended");
}
