/*
 * Runs a loopback TCP server on one background thread, which serves a single connection at a time
 * and adds its bytes to a shared list once the peer has finished. The mutex guards that list, and
 * the condition variable wakes callers waiting for a count. Both polls also watch a pipe, so the
 * destructor can end a thread that is blocked on either.
 */
#include "fakes/capture_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace lumivista::test {

CaptureListener::CaptureListener() {
  if (pipe2(wake_, O_CLOEXEC) != 0) return;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return;
  }
  // Port 0 let the system choose, so getsockname supplies the real number. The members are set
  // before the thread starts, since run() reads them; after an early return listen_fd_ stays -1.
  port_ = ntohs(addr.sin_port);
  listen_fd_ = fd;
  thread_ = std::thread([this] { run(); });
}

CaptureListener::~CaptureListener() {
  stop_ = true;
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  // The join comes before the closes, as the thread still polls these descriptors until it
  // returns.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

std::vector<std::string> CaptureListener::connections() const {
  std::lock_guard l(m_);
  return done_;
}

bool CaptureListener::wait_for_connections(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock l(m_);
  return cv_.wait_for(l, timeout, [&] { return done_.size() >= count; });
}

void CaptureListener::run() {
  while (!stop_) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    int conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    std::string bytes;
    char buf[65536];
    bool ended = false;
    while (!stop_ && !ended) {
      pollfd q[2] = {{conn, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(q, 2, -1) < 0 && errno != EINTR) break;
      if (q[1].revents) break;
      ssize_t n = read(conn, buf, sizeof buf);
      if (n > 0) {
        bytes.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ended = true;
      }
    }
    // Closing answers the sender's wait for the printer's end of stream.
    close(conn);
    // A connection cut short by the shutdown is dropped, while one that ended in a read error is
    // kept with the bytes received so far.
    if (ended) {
      std::lock_guard l(m_);
      done_.push_back(std::move(bytes));
      cv_.notify_all();
    }
  }
}

}  // namespace lumivista::test
