// TCP for a server that never blocks: a listening socket, accepted
// connections, reads and writes that say "would block" instead of waiting,
// file bodies sent by the kernel, readiness sets that wait on many
// descriptors at once, wake-ups between threads, the number of descriptors
// the process may hold, and the machine's own address on the way out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace lumivista::platform {

// An open descriptor, closed with its owner.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();
  // Hands the descriptor over, no longer closed by this owner.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// A listening IPv4 socket, non-blocking, with the system's largest backlog
// (SOMAXCONN) and SO_REUSEADDR but never SO_REUSEPORT, so a port another
// server holds stays refused. Port 0 takes a free one. Fails with the
// system's text.
Result<Descriptor> listen_tcp(const std::string& host, uint16_t port);
// The port a socket is bound to.
uint16_t bound_port(const Descriptor& socket);

struct Accepted {
  Descriptor socket;     // non-blocking, no Nagle delay
  uint32_t address = 0;  // the peer's IPv4 address, host byte order
};
// The next waiting connection; none when nobody waits. Fails when the
// connection cannot be taken (most likely the process is out of
// descriptors: the caller tries again later).
Result<std::optional<Accepted>> accept_connection(const Descriptor& listener);

// "a.b.c.d" of an address in host byte order, and back.
std::string ipv4_text(uint32_t address);
std::optional<uint32_t> parse_ipv4(std::string_view text);

// This machine's IPv4 address on the route towards the internet (host byte
// order), found without sending anything; none when there is no such route.
std::optional<uint32_t> outbound_ipv4_address();

// What a non-blocking read or write did.
struct Io {
  enum class Kind { Done, WouldBlock, Closed, Failed };
  Kind kind = Kind::Done;
  size_t bytes = 0;  // moved, for Done
};
Io receive(const Descriptor& socket, char* out, size_t n);
// Writes the pieces in order, as far as the socket takes them. `more` tells
// the kernel that more follows at once (it may hold a small piece back).
Io send(const Descriptor& socket, std::span<const std::string_view> pieces, bool more = false);
// Bytes [offset, offset + n) of an open file, from the kernel's page cache
// to the socket. Call it under a QuietBrokenPipes: the kernel has no way to
// send a file without raising SIGPIPE at a peer that is gone.
Io send_file(const Descriptor& socket, int file_fd, uint64_t offset, size_t n);

// While it lives, a write to a connection whose peer is gone only fails
// (Closed) in the calling thread, instead of raising SIGPIPE, which would
// end the process.
class QuietBrokenPipes {
 public:
  QuietBrokenPipes();
  ~QuietBrokenPipes();
  QuietBrokenPipes(const QuietBrokenPipes&) = delete;
  QuietBrokenPipes& operator=(const QuietBrokenPipes&) = delete;

 private:
  bool was_blocked_ = false;
};
// No more bytes from this side: the peer reads the end after what was sent.
void shutdown_write(const Descriptor& socket);
// From now on, closing the socket resets the connection: what the peer has
// not taken yet is dropped at once instead of being kept by the system.
void reset_on_close(const Descriptor& socket);
// The bytes that came and wait in the socket to be read.
size_t waiting_input(const Descriptor& socket);
// The bytes written to the socket that the peer has not taken yet (sent and
// unacknowledged, or not sent): the system's send queue.
size_t queued_output(const Descriptor& socket);

// A readiness set (epoll): descriptors with a number of the caller's that
// comes back when they are ready. Every descriptor is watched edge-triggered
// for reading, writing and the peer's hang-up, so it is added once and
// never changed.
class ReadinessSet {
 public:
  struct Event {
    uint64_t token = 0;
    bool readable = false;
    bool writable = false;
    // The peer closed its side, or the connection broke.
    bool hung_up = false;
  };

  ReadinessSet();
  ReadinessSet(const ReadinessSet&) = delete;
  ReadinessSet& operator=(const ReadinessSet&) = delete;

  bool valid() const { return set_.valid(); }
  Status add_connection(const Descriptor& socket, uint64_t token);
  // A listening socket, level-triggered and shared: of the sets that watch
  // one listener, a new connection wakes only one that waits.
  Status add_listener(const Descriptor& listener, uint64_t token);
  // A wake-up descriptor (see Waker), level-triggered.
  Status add_waker(int fd, uint64_t token);
  void remove(int fd);
  static constexpr std::chrono::milliseconds kForever{-1};
  // Ready descriptors, waiting at most `timeout` (kForever: until one is
  // ready); how many were filled in.
  size_t wait(std::span<Event> out, std::chrono::milliseconds timeout);

 private:
  Descriptor set_;
};

// Wakes a thread waiting on a readiness set, from any thread.
class Waker {
 public:
  Waker();
  int fd() const { return fd_.get(); }
  void wake();
  // Takes the wake-ups that came, so the set no longer reports them.
  void clear();

 private:
  Descriptor fd_;
};

// Raises the process's soft limit on open descriptors to its hard limit;
// gives the soft limit in force afterwards.
uint64_t raise_descriptor_limit();

}  // namespace lumivista::platform
