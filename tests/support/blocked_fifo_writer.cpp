#include "support/blocked_fifo_writer.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "support/child_process.hpp"

namespace lumivista::test {

namespace {

// The system call a thread of this process is in, from /proc; -1 for none.
long syscall_of(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  if (!(in >> first) || first == "running") return -1;
  try {
    return std::stol(first);
  } catch (...) {
    return -1;
  }
}

}  // namespace

BlockedFifoWriter::BlockedFifoWriter(std::filesystem::path fifo) : fifo_(std::move(fifo)) {
  thread_ = std::thread([this] {
    tid_ = static_cast<int>(::gettid());
    fd_ = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
    through_ = true;
  });
  waiting_ = eventually([&] { return tid_ != 0 && !through_ && syscall_of(tid_) == SYS_openat; },
                        std::chrono::seconds(5));
}

BlockedFifoWriter::~BlockedFifoWriter() {
  // A reader that comes and goes before the writer waits lets nothing
  // through: the FIFO is opened again until the writer is.
  while (!through_) {
    const int reader = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    eventually([&] { return through_.load(); }, std::chrono::milliseconds(100));
    if (reader >= 0) ::close(reader);
  }
  thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace lumivista::test
