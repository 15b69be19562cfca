// A server's TCP sockets on a loopback port as the kernel lists them
// (/proc/net/tcp): which are still open towards some client addresses, and
// what the system still holds to send on them. A client that reads nothing
// cannot see the server close: the end waits behind the data it does not
// take, so the server's side is looked at.
//
// The kernel writes that file a piece at a time, and sockets that other
// tests open meanwhile shift its lines: one may come twice, or not at all.
// A socket seen twice is counted once; callers wait for a count rather than
// take one reading for it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace lumivista::test {

// TCP states as /proc/net/tcp writes them.
inline constexpr std::string_view kEstablished = "01";
inline constexpr std::string_view kCloseWait = "08";

struct ServerSocket {
  std::string state;
  uint64_t send_queue = 0;     // bytes the system holds to send
  uint64_t receive_queue = 0;  // bytes that came and the server has not read
};

// The sockets whose local end is 127.0.0.1:port and whose peer is one of
// these addresses.
inline std::vector<ServerSocket> server_sockets(int port, const std::vector<std::string>& addresses) {
  std::vector<std::string> hex;
  for (const auto& a : addresses) {
    in_addr addr{};
    ::inet_pton(AF_INET, a.c_str(), &addr);
    hex.push_back(fmt::format("{:08X}", addr.s_addr));
  }
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  std::vector<ServerSocket> found;
  std::set<std::string> peers;  // with the local end fixed, the peer names the socket
  const std::string local = fmt::format("0100007F:{:04X}", port);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, here, there, state, queues;
    fields >> slot >> here >> there >> state >> queues;
    if (here != local || std::find(hex.begin(), hex.end(), there.substr(0, 8)) == hex.end()) continue;
    if (!peers.insert(there).second) continue;
    const size_t colon = queues.find(':');
    found.push_back({state, std::stoull(queues.substr(0, colon), nullptr, 16),
                     std::stoull(queues.substr(colon + 1), nullptr, 16)});
  }
  return found;
}

inline size_t sockets_in_state(int port, const std::vector<std::string>& addresses, std::string_view state) {
  auto sockets = server_sockets(port, addresses);
  auto in_state = [&](const ServerSocket& s) { return s.state == state; };
  return static_cast<size_t>(std::count_if(sockets.begin(), sockets.end(), in_state));
}

// The server's connections from these addresses that it has not closed.
inline size_t open_from(int port, const std::vector<std::string>& addresses) {
  return sockets_in_state(port, addresses, kEstablished);
}

// What the system still holds to send towards these addresses, whether
// the server closed the sockets or not.
inline uint64_t queued_towards(int port, const std::vector<std::string>& addresses) {
  uint64_t bytes = 0;
  for (const auto& s : server_sockets(port, addresses)) bytes += s.send_queue;
  return bytes;
}

}  // namespace lumivista::test
