// Preloaded into a program under test (LD_PRELOAD), this stands between it
// and the C library's calls that change files, and kills the program with
// SIGKILL, as a power cut would end it, just before the n-th such call that
// touches one of the watched folders:
//   LUMIVISTA_KILL_AT_STEP=<n>                 1 for the first call
//   LUMIVISTA_KILL_FOLDERS=<folder>:<folder>  absolute, without links
// Counted: opening for writing or creating, write, pwrite, writev, ftruncate,
// fchmod, fsync, fdatasync, link, rename, unlink, mkdir and rmdir, in their
// *at forms too. Without the variables nothing is counted.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Shared by all threads, and atomic so that no two calls get the same number. A forked child goes
// on from its own copy; a program started by exec counts from 0 again.
std::atomic<long> steps{0};

// Read once, at the first counted call, and kept for the life of the process. An unset variable or
// text without a number gives 0, which turns counting off.
long kill_at() {
  static const long n = [] {
    const char* v = std::getenv("LUMIVISTA_KILL_AT_STEP");
    return v ? std::strtol(v, nullptr, 10) : 0L;
  }();
  return n;
}

// The slash added to the folder keeps neighbours apart: with /data/a watched, /data/a and
// /data/a/x match, /data/ab does not. The comparison is on text alone, so links and ".." in the
// path are not resolved. Empty entries in the list are skipped.
bool watched(const std::string& path) {
  const char* folders = std::getenv("LUMIVISTA_KILL_FOLDERS");
  if (!folders || path.empty()) return false;
  std::string all = folders;
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    std::string folder = all.substr(start, end - start);
    if (!folder.empty() && (path == folder || path.starts_with(folder + "/"))) return true;
    start = end + 1;
  }
  return false;
}

// Asks /proc for the name behind a descriptor. Pipes and sockets give names such as "pipe:[123]",
// which lie in no watched folder, and a descriptor that is not open gives an empty path.
std::string fd_path(int fd) {
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink writes no terminating zero, so the length it returns decides where the string ends.
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return "";
  return std::string(target, static_cast<size_t>(n));
}

// Makes a path absolute the way the kernel reads it: an absolute path ignores dirfd, and a
// relative one starts at the folder dirfd is open on. A null path becomes empty, which is never
// watched, and the real call then deals with it.
std::string at_path(int dirfd, const char* path) {
  if (!path) return "";
  if (path[0] == '/') return path;
  std::string base;
  // AT_FDCWD is a marker and no open descriptor, so /proc has no entry for it and the current
  // folder is asked for instead.
  if (dirfd == AT_FDCWD) {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return "";
    base = cwd;
  } else {
    base = fd_path(dirfd);
  }
  return base + "/" + path;
}

// One more step on a watched path; the step that is to be cut never runs.
void step(const std::string& path) {
  // Calls outside the watched folders return before the count is raised, so they do not shift the
  // step numbers.
  if (kill_at() <= 0 || !watched(path)) return;
  // With n = 3 the first two calls go through, and the third raises the count to 3 and ends the
  // process before its real call. If n is larger than the number of steps, the program runs to its
  // normal end.
  if (++steps == kill_at()) ::raise(SIGKILL);
}

// O_RDONLY is 0, so a plain open for reading has none of these bits and is not counted.
bool changes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

template <class F>
F real(const char* name) {
  // RTLD_NEXT looks in the libraries after this one. A normal lookup would find the function
  // defined here, which would then call itself without end.
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

mode_t mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

extern "C" {

// Counted before the real open, so a cut here leaves no new file and truncates nothing. An attempt
// that then fails counts as well. The mode is always passed on and is 0 when the flags call for
// none.
int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (changes(flags)) step(at_path(AT_FDCWD, path));
  static auto f = real<int (*)(const char*, int, ...)>("open");
  return f(path, flags, mode);
}

// A name of its own in the C library, used by programs built for large files; without it their
// opens would pass uncounted.
int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (changes(flags)) step(at_path(AT_FDCWD, path));
  static auto f = real<int (*)(const char*, int, ...)>("open64");
  return f(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  // Relative paths are resolved against dirfd, not the current folder, or the wrong folder would
  // be compared.
  if (changes(flags)) step(at_path(dirfd, path));
  static auto f = real<int (*)(int, const char*, int, ...)>("openat");
  return f(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (changes(flags)) step(at_path(dirfd, path));
  static auto f = real<int (*)(int, const char*, int, ...)>("openat64");
  return f(dirfd, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
  // No look at flags is needed, since creat always opens for writing and truncates.
  step(at_path(AT_FDCWD, path));
  static auto f = real<int (*)(const char*, mode_t)>("creat");
  return f(path, mode);
}

ssize_t write(int fd, const void* buf, size_t n) {
  // The cut comes before the real call, so none of this call's bytes reach the file, while earlier
  // writes are complete. Output to a terminal or pipe is not counted.
  step(fd_path(fd));
  static auto f = real<ssize_t (*)(int, const void*, size_t)>("write");
  return f(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  step(fd_path(fd));
  static auto f = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return f(fd, buf, n, off);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) {
  step(fd_path(fd));
  static auto f = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
  return f(fd, buf, n, off);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  // One step however many buffers the call carries.
  step(fd_path(fd));
  static auto f = real<ssize_t (*)(int, const struct iovec*, int)>("writev");
  return f(fd, iov, count);
}

int ftruncate(int fd, off_t len) {
  step(fd_path(fd));
  static auto f = real<int (*)(int, off_t)>("ftruncate");
  return f(fd, len);
}

int fchmod(int fd, mode_t mode) {
  step(fd_path(fd));
  static auto f = real<int (*)(int, mode_t)>("fchmod");
  return f(fd, mode);
}

int fsync(int fd) {
  // Data written earlier stays with the kernel when a process is killed, so a cut here leaves it
  // readable.
  step(fd_path(fd));
  static auto f = real<int (*)(int)>("fsync");
  return f(fd);
}

int fdatasync(int fd) {
  step(fd_path(fd));
  static auto f = real<int (*)(int)>("fdatasync");
  return f(fd);
}

int link(const char* from, const char* to) {
  // The step belongs to the new name, as that is the entry the call creates.
  step(at_path(AT_FDCWD, to));
  static auto f = real<int (*)(const char*, const char*)>("link");
  return f(from, to);
}

int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
  step(at_path(tofd, to));
  static auto f = real<int (*)(int, const char*, int, const char*, int)>("linkat");
  return f(fromfd, from, tofd, to, flags);
}

int rename(const char* from, const char* to) {
  // One step, judged by the destination. When a finished temporary file is moved over the real
  // one, a cut here leaves the old content under the final name and the temporary file beside it.
  step(at_path(AT_FDCWD, to));
  static auto f = real<int (*)(const char*, const char*)>("rename");
  return f(from, to);
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
  step(at_path(tofd, to));
  static auto f = real<int (*)(int, const char*, int, const char*)>("renameat");
  return f(fromfd, from, tofd, to);
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
  step(at_path(tofd, to));
  static auto f = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  return f(fromfd, from, tofd, to, flags);
}

int unlink(const char* path) {
  step(at_path(AT_FDCWD, path));
  static auto f = real<int (*)(const char*)>("unlink");
  return f(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
  // With AT_REMOVEDIR this call removes folders too, and they count in the same way.
  step(at_path(dirfd, path));
  static auto f = real<int (*)(int, const char*, int)>("unlinkat");
  return f(dirfd, path, flags);
}

int mkdir(const char* path, mode_t mode) {
  // Counted even if the folder exists already and the real call fails, so step numbers follow
  // attempts, not successes.
  step(at_path(AT_FDCWD, path));
  static auto f = real<int (*)(const char*, mode_t)>("mkdir");
  return f(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  step(at_path(dirfd, path));
  static auto f = real<int (*)(int, const char*, mode_t)>("mkdirat");
  return f(dirfd, path, mode);
}

int rmdir(const char* path) {
  step(at_path(AT_FDCWD, path));
  static auto f = real<int (*)(const char*)>("rmdir");
  return f(path);
}

}  // extern "C"
