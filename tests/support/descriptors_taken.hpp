// Every descriptor the process may still open, taken (on /dev/null) while
// it lives: each open of the process meanwhile fails with EMFILE.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace lumivista::test {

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
  ~AllDescriptorsTaken() {
    for (int fd : fds_) ::close(fd);
  }
  AllDescriptorsTaken(const AllDescriptorsTaken&) = delete;
  AllDescriptorsTaken& operator=(const AllDescriptorsTaken&) = delete;
  int error() const { return error_; }

 private:
  std::vector<int> fds_;
  int error_ = 0;
};

}  // namespace lumivista::test
