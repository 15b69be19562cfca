// The kiosk PC as the administration page shows it: its address on the
// network, its name, the program version and the platform.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/program_names.hpp"
#include "platform/env.hpp"
#include "web_admin/handlers.hpp"

namespace lumivista::web_admin {

std::string local_ip_address() {
  // A UDP socket "connected" to a public address only picks the route and
  // the local address of its interface: nothing is sent.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "unknown";
  std::string ip = "unknown";
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &peer.sin_addr);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  char text[INET_ADDRSTRLEN] = {};
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
      ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) {
    ip = text;
  }
  ::close(fd);
  return ip;
}

Reply get_device_status(const Request&, const WebAdminState&) {
  // Without COMPUTERNAME (any machine but Windows) the status bar would
  // name no machine at all: the system's host name stands in. Device ids
  // keep using computer_name() alone.
  auto name = platform::computer_name();
  if (!name) name = platform::host_name();
  return Reply::json(200, {{"hostname", name.value_or("")},
                           {"ip", local_ip_address()},
                           {"platform", "windows"},
                           {"version", program::kVersion}});
}

}  // namespace lumivista::web_admin
