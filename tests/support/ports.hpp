// A loopback port for a program under test to listen on, and a config.toml
// for the display program that listens there.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace lumivista::test {

// Whether a listening socket on 127.0.0.1 could take `port` now.
inline bool port_bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Whether a connection to `address`:`port` is accepted within `deadline`:
// what a test waits for before it talks to a program it started, since a
// program's start line may be written before its socket is bound.
inline bool wait_until_accepting(int port, std::chrono::milliseconds deadline,
                                 const char* address = "127.0.0.1") {
  auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A port on 127.0.0.1 that nothing listens on once this returns. It is
// drawn below the system's range of ephemeral ports: a port from that range
// may be the local end of any test's client connection a moment later, which
// the programs' check of who holds their port would take for a holder. It
// stays above 20000, clear of the programs' own default ports (18098, 18099).
inline int free_port() {
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  thread_local std::mt19937 rng(std::random_device{}());
  if (low > 22000) {
    std::uniform_int_distribution<int> pick(20000, low - 1);
    for (int i = 0; i < 100; ++i) {
      int port = pick(rng);
      if (port_bindable(port)) return port;
    }
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A whole config.toml: the web administration on `admin_port`, the central
// server at `central_base_url`.
inline std::string display_config_toml(int admin_port, const std::string& central_base_url) {
  return lumivista::test::read_file(std::filesystem::path(LUMIVISTA_SOURCE_DIR) / "tests/support/base_config.toml") +
         fmt::format(R"(
[admin]
port = {}

[central]
base_url = "{}"
)",
                     admin_port, central_base_url);
}

}  // namespace lumivista::test
