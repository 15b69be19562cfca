// A loopback port for a program under test to listen on, and a config.toml
// for the display program that listens there.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace lumivista::test {

// A port on 127.0.0.1 that nothing listens on once this returns.
inline int free_port() {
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
