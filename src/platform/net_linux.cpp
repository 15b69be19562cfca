// TCP, epoll and eventfd on Linux.
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <limits>
#include <vector>

#include "platform/net.hpp"

namespace lumivista::platform {

// Closes the descriptor held so far, then leaves the other owner at -1 so just one of them closes
// the taken one. Without the self-test, moving an object onto itself would close its own
// descriptor.
Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// Setting -1 makes a second reset(), or the destructor after one, do nothing; closing the old
// number again could hit a file opened since.
void Descriptor::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<Descriptor> listen_tcp(const std::string& host, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return fail("invalid address {}", host);
  Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::from_errno(errno);
  int yes = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    return Error::from_errno(errno);
  }
  return fd;
}

uint16_t bound_port(const Descriptor& socket) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

Result<std::optional<Accepted>> accept_connection(const Descriptor& listener) {
  for (;;) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call, or a peer that gave up while queued, says nothing about the next
      // connection, so the loop tries again.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Accepted>{};
      return Error::from_errno(errno);
    }
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return std::optional<Accepted>(Accepted{Descriptor(fd), ntohl(addr.sin_addr.s_addr)});
  }
}

std::string ipv4_text(uint32_t address) {
  in_addr a{htonl(address)};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

std::optional<uint32_t> outbound_ipv4_address() {
  // A UDP socket "connected" to a public address only picks the route and
  // the local address of its interface: nothing is sent.
  Descriptor fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &peer.sin_addr);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // Order matters: connect makes the kernel pick the source address, and getsockname reads it
  // afterwards; with no route, connect fails and no address is given.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return std::nullopt;
  }
  return ntohl(local.sin_addr.s_addr);
}

std::optional<uint32_t> parse_ipv4(std::string_view text) {
  in_addr a{};
  if (::inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

namespace {

// Must run before anything else can change errno. Zero is read as the peer's end, which holds for
// recv with a non-zero size; send and send_file sort out zero themselves first.
Io outcome(ssize_t n) {
  if (n > 0) return {Io::Kind::Done, static_cast<size_t>(n)};
  if (n == 0) return {Io::Kind::Closed, 0};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {Io::Kind::WouldBlock, 0};
  if (errno == ECONNRESET || errno == EPIPE) return {Io::Kind::Closed, 0};
  return {Io::Kind::Failed, 0};
}

}  // namespace

Io receive(const Descriptor& socket, char* out, size_t n) {
  for (;;) {
    ssize_t got = ::recv(socket.get(), out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    return outcome(got);
  }
}

Io send(const Descriptor& socket, std::span<const std::string_view> pieces, bool more) {
  // At most eight non-empty pieces go out per call, and the kernel may take fewer bytes than
  // offered. With ten pieces of 100 bytes, Done says 800 at most, so the caller resumes from
  // `bytes`.
  iovec iov[8];
  size_t count = 0;
  for (auto piece : pieces) {
    if (piece.empty()) continue;
    if (count == std::size(iov)) break;
    iov[count++] = {const_cast<char*>(piece.data()), piece.size()};
  }
  if (count == 0) return {Io::Kind::Done, 0};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  for (;;) {
    // MSG_NOSIGNAL turns the SIGPIPE of a gone peer into EPIPE, which outcome() gives as Closed,
    // so no QuietBrokenPipes is needed here.
    ssize_t n = ::sendmsg(socket.get(), &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return {Io::Kind::WouldBlock, 0};
    return outcome(n);
  }
}

Io send_file(const Descriptor& socket, int file_fd, uint64_t offset, size_t n) {
  for (;;) {
    // sendfile reads from `at` and leaves the file's own position alone, so one open file can
    // serve several connections.
    off_t at = static_cast<off_t>(offset);
    ssize_t sent = ::sendfile(socket.get(), file_fd, &at, n);
    if (sent < 0 && errno == EINTR) continue;
    // Nothing sent of a file that has bytes left: it shrank under us.
    if (sent == 0) return {Io::Kind::Failed, 0};
    return outcome(sent);
  }
}

void shutdown_write(const Descriptor& socket) { ::shutdown(socket.get(), SHUT_WR); }

void reset_on_close(const Descriptor& socket) {
  linger abort{1, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

size_t waiting_input(const Descriptor& socket) {
  int bytes = 0;
  if (::ioctl(socket.get(), FIONREAD, &bytes) != 0 || bytes < 0) return 0;
  return static_cast<size_t>(bytes);
}

size_t queued_output(const Descriptor& socket) {
  int bytes = 0;
  if (::ioctl(socket.get(), SIOCOUTQ, &bytes) != 0 || bytes < 0) return 0;
  return static_cast<size_t>(bytes);
}

// The signal mask belongs to the calling thread, so the object must be destroyed on the thread
// that made it. The earlier state is kept so that nested objects leave unblocking to the
// outermost.
QuietBrokenPipes::QuietBrokenPipes() {
  sigset_t pipe, before;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, &before);
  was_blocked_ = sigismember(&before, SIGPIPE) == 1;
}

QuietBrokenPipes::~QuietBrokenPipes() {
  if (was_blocked_) return;
  // The SIGPIPEs raised meanwhile wait, blocked: taken here, so unblocking
  // does not deliver one.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  timespec none{0, 0};
  while (::sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {
  }
  ::pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
}

ReadinessSet::ReadinessSet() : set_(::epoll_create1(EPOLL_CLOEXEC)) {}

namespace {

// The kernel hands the token back untouched with each event. EPOLL_CTL_ADD fails for a descriptor
// already in the set.
Status control(int set, int fd, uint32_t events, uint64_t token) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = token;
  if (::epoll_ctl(set, EPOLL_CTL_ADD, fd, &ev) != 0) return Error::from_errno(errno);
  return ok();
}

}  // namespace

// Edge-triggered events come on a change, so after one the caller has to read or write until
// WouldBlock, or it may wait for an event that does not come.
Status ReadinessSet::add_connection(const Descriptor& socket, uint64_t token) {
  return control(set_.get(), socket.get(), EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, token);
}

Status ReadinessSet::add_listener(const Descriptor& listener, uint64_t token) {
  return control(set_.get(), listener.get(), EPOLLIN | EPOLLEXCLUSIVE, token);
}

Status ReadinessSet::add_waker(int fd, uint64_t token) { return control(set_.get(), fd, EPOLLIN, token); }

void ReadinessSet::remove(int fd) { ::epoll_ctl(set_.get(), EPOLL_CTL_DEL, fd, nullptr); }

size_t ReadinessSet::wait(std::span<Event> out, std::chrono::milliseconds timeout) {
  epoll_event events[256];
  int max = static_cast<int>(std::min(out.size(), std::size(events)));
  // Negative times become epoll's -1, and long ones are capped: 30 days is 2,592,000,000 ms, above
  // the int limit of 2,147,483,647.
  const int ms = timeout < std::chrono::milliseconds::zero()
                     ? -1
                     : static_cast<int>(std::min<int64_t>(timeout.count(), std::numeric_limits<int>::max()));
  int n = ::epoll_wait(set_.get(), events, max, ms);
  // A timeout, a signal and an error all give 0, so 0 does not prove that the time has passed.
  if (n <= 0) return 0;
  for (int i = 0; i < n; ++i) {
    uint32_t e = events[i].events;
    out[i] = {events[i].data.u64, (e & EPOLLIN) != 0, (e & EPOLLOUT) != 0,
              (e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0};
  }
  return static_cast<size_t>(n);
}

Waker::Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

// Adds one to the eventfd's counter, so wake-ups before a clear() merge into one. A write refused
// because the counter is full loses nothing: the descriptor is readable already.
void Waker::wake() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd_.get(), &one, sizeof one);
}

// One read takes the whole count and sets it to zero; with none pending it returns at once, as the
// descriptor is non-blocking.
void Waker::clear() {
  uint64_t count;
  [[maybe_unused]] auto n = ::read(fd_.get(), &count, sizeof count);
}

uint64_t raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    // `lim` changes only if the system accepted the new value, so a refusal gives the old soft
    // limit.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(lim.rlim_cur);
}

}  // namespace lumivista::platform
