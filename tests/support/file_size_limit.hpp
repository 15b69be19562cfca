// Writes that would make a file larger than a given size fail with EFBIG
// while the object lives: a disk that fills at a known point, which folder
// permissions cannot give a test that runs as root.
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace lumivista::test {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);  // the write fails instead of the process
    ::getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
};

}  // namespace lumivista::test
