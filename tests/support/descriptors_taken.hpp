// What makes every open of the process fail for the moment, while it
// lives: each descriptor it may still open, taken.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace lumivista::test {

// Every descriptor the process may still open, taken (on /dev/null) until
// released: each open of the process meanwhile fails with EMFILE.
class AllDescriptorsTaken {
 public:
  AllDescriptorsTaken() {
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        error_ = errno;
        break;
      }
      fds_.push_back(fd);
    }
  }
  ~AllDescriptorsTaken() { release(); }
  AllDescriptorsTaken(const AllDescriptorsTaken&) = delete;
  AllDescriptorsTaken& operator=(const AllDescriptorsTaken&) = delete;
  int error() const { return error_; }
  void release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
  int error_ = 0;
};

}  // namespace lumivista::test
