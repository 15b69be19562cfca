// A child process that listens on one TCP port until it is killed: a
// stand-in for another program holding the port. Forked from the test (the
// child only binds, listens and pauses), killed and reaped when dropped.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>

namespace lumivista::test {

class PortListener {
 public:
  // Listens on 127.0.0.1:port; listening() tells whether the bind worked.
  explicit PortListener(uint16_t port) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port);
      char ok = (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 4) == 0)
                    ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      if (ok != '1') ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = '0';
    if (pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == '1') listening_ = true;
    ::close(ready[0]);
  }
  ~PortListener() {
    if (pid_ <= 0) return;
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PortListener(const PortListener&) = delete;
  PortListener& operator=(const PortListener&) = delete;

  bool listening() const { return listening_; }
  pid_t pid() const { return pid_; }

  // Whether it still runs (reaps it once it has ended).
  bool alive() {
    if (pid_ <= 0 || reaped_) return false;
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      reaped_ = true;
      return false;
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  bool listening_ = false;
  bool reaped_ = false;
};

// A listener on a port p and another on 10p + d for a digit d, so that the
// second's number begins with the first's (1809 and 18090, say): what
// matches a port number as text takes both. Free ports are drawn at random
// until both bind; none after 200 tries.
struct PrefixPorts {
  uint16_t port = 0, longer = 0;
  std::unique_ptr<PortListener> holder, neighbour;
};

inline std::optional<PrefixPorts> listen_on_prefix_ports() {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> base(1024, 6552), digit(0, 9);
  for (int attempt = 0; attempt < 200; ++attempt) {
    PrefixPorts ports;
    ports.port = static_cast<uint16_t>(base(rng));
    ports.longer = static_cast<uint16_t>(ports.port * 10 + digit(rng));
    ports.holder = std::make_unique<PortListener>(ports.port);
    if (!ports.holder->listening()) continue;
    ports.neighbour = std::make_unique<PortListener>(ports.longer);
    if (ports.neighbour->listening()) return ports;
  }
  return std::nullopt;
}

}  // namespace lumivista::test
