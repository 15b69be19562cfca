// Who listens on a TCP port: the sockets in LISTEN state on exactly that
// port (IPv4 and IPv6, from /proc/net/tcp and tcp6) and the processes of our
// own user that hold them, this process left out; and ending those. Also
// whether a listener could take the port now.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace lumivista::platform {

// Whether a listening socket on 0.0.0.0:<port> can be made (it is closed at
// once), as a listener about to bind would see it: a port left in TIME_WAIT
// by an earlier run is free, a port someone listens on is not.
bool tcp_port_is_free(uint16_t port);

// The socket inodes that a /proc/net/tcp{,6} table lists as listening on
// `port`; the port is compared as a number, never as text.
std::vector<uint64_t> listening_socket_inodes(std::string_view proc_net_tcp, uint16_t port);

// Pids of our own user's processes (not this one) that hold a socket
// listening on `port`. An error when the socket tables cannot be read.
Result<std::vector<pid_t>> find_port_listeners(uint16_t port);

// Sends SIGKILL to each of them; gives the pids signalled.
Result<std::vector<pid_t>> kill_port_listeners(uint16_t port);

}  // namespace lumivista::platform
