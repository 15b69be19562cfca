/*
 * Opens a pseudo-terminal pair that stands in for a port: the other side opens the slave path, or
 * a link to it, while a reader thread drains the master into a buffer. A mutex guards that buffer,
 * and a condition variable wakes waiters as it grows. A failed setup leaves its reason in error_
 * and starts no thread.
 */
#include "fakes/pty_pair.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace lumivista::test {

PtyPair::PtyPair() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    error_ = std::string("posix_openpt: ") + std::strerror(errno);
    return;
  }
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0) {
    error_ = std::string("ptsname: ") + std::strerror(errno);
    return;
  }
  slave_path_ = name;
  // Keeping our own slave descriptor open prevents a hangup on the master when the other side
  // closes the port.
  slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) {
    error_ = std::string("open ") + name + ": " + std::strerror(errno);
    return;
  }
  reader_ = std::thread([this] { run(); });
}

PtyPair::~PtyPair() {
  stop_ = true;
  // The reader must end before the descriptors close, because it polls and reads master_.
  if (reader_.joinable()) reader_.join();
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
}

bool PtyPair::link_as(const std::filesystem::path& dir, const std::string& port_name) const {
  std::error_code ec;
  std::filesystem::create_symlink(slave_path_, dir / port_name, ec);
  return !ec;
}

std::string PtyPair::received() const {
  std::lock_guard l(m_);
  return received_;
}

bool PtyPair::wait_for_bytes(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock l(m_);
  return cv_.wait_for(l, timeout, [&] { return received_.size() >= count; });
}

void PtyPair::run() {
  char buf[65536];
  while (!stop_) {
    if (paused_) {
      // Polling no descriptors is just a 20 ms sleep. Unread bytes stay in the terminal's buffer
      // meanwhile, and stop_ is still noticed.
      poll(nullptr, 0, 20);
      continue;
    }
    pollfd p{master_, POLLIN, 0};
    int r = poll(&p, 1, 20);
    if (r <= 0 || !(p.revents & POLLIN)) continue;
    // A paced line takes its bytes in pieces of a fiftieth of a second's
    // worth, each followed by the time the line needs for them.
    const size_t rate = rate_;
    // At rate 9600 a piece is at most 192 bytes, followed by a 20 ms wait. At rate 10 the division
    // gives 0, so the minimum of 1 keeps the line moving, with 100 ms per byte.
    const size_t want = rate == 0 ? sizeof buf : std::max<size_t>(1, std::min(sizeof buf, rate / 50));
    ssize_t n = read(master_, buf, want);
    if (n > 0) {
      {
        std::lock_guard l(m_);
        received_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
      if (rate != 0) poll(nullptr, 0, static_cast<int>(static_cast<size_t>(n) * 1000 / rate));
    }
  }
}

}  // namespace lumivista::test
