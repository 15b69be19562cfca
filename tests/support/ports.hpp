// A loopback port for a program under test to listen on, and a config.toml
// for the display program that listens there.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <fmt/format.h>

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
  return fmt::format(R"([bixolon]
cups_printer_name = "SLP-DX423"
label_width = 1200
label_height = 1800
density = 14
speed = 3
gap = 20

[image_processing]
gamma = 0.8
contrast = 1.4
edge_strength = 1.2
enable_dithering = true
enable_edge_enhancement = true

[woosim]
max_image_width = 384
command_delay_ms = 150
image_delay_ms = 400
max_retry_count = 3

[admin]
port = {}

[central]
base_url = "{}"
)",
                     admin_port, central_base_url);
}

}  // namespace lumivista::test
