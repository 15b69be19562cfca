/*
 * Checks who is listening on a TCP port, and that ending the listener leaves others alone. Real
 * listeners are tried for the free-port check and for the kill, and a fixed socket table text for
 * the parser. The kill test first finds the listener's process, then kills it, then looks again.
 * Exact matching of the port number runs through the tests, since a loose match would end the
 * wrong process.
 */
#include <gtest/gtest.h>

#include "platform/port_holder.hpp"
#include "support/child_process.hpp"
#include "support/port_listener.hpp"
#include "support/ports.hpp"

namespace lumivista::platform {
namespace {

using namespace std::chrono_literals;

TEST(PortHolder, FreeUnlessSomeoneListens) {
  const uint16_t port = static_cast<uint16_t>(test::free_port());
  EXPECT_TRUE(tcp_port_is_free(port));
  // Twice: the test's own socket is closed at once.
  EXPECT_TRUE(tcp_port_is_free(port));
  test::PortListener holder(port);
  ASSERT_TRUE(holder.listening());
  EXPECT_FALSE(tcp_port_is_free(port));
}

TEST(PortHolder, SocketTableMatchesTheExactPortInListenState) {
  // 0x0711 = 1809, 0x46A2 = 18082, 0x46AA = 18090; state 0A is LISTEN, 01 ESTABLISHED.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000:0711 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1111 1 0\n"
      "   1: 0100007F:46AA 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 2222 1 0\n"
      "   2: 0100007F:0711 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 3333 1 0\n"
      "   3: 0100007F:9C40 0100007F:0711 0A 00000000:00000000 00:00000000 00000000  1000        0 4444 1 0\n"
      "   4: 00000000000000000000000000000000:0711 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1000        0 5555 1 0\n"
      "garbage line\n";
  // Row 2 has the port but is ESTABLISHED, and row 3 has it only as the remote port, so both are
  // left out. Rows 0 and 4 match, the latter with an address of IPv6 length, and the garbage line
  // is passed over.
  EXPECT_EQ(listening_socket_inodes(table, 1809), (std::vector<uint64_t>{1111, 5555}));
  EXPECT_EQ(listening_socket_inodes(table, 18090), (std::vector<uint64_t>{2222}));
  // 180 is how both 1809 and 18090 begin in decimal, so a match on text would find rows here.
  EXPECT_TRUE(listening_socket_inodes(table, 180).empty());
}

TEST(PortHolder, KillsOnlyTheListenerOfThatPort) {
  auto ports = test::listen_on_prefix_ports();
  ASSERT_TRUE(ports);
  const uint16_t port = ports->port;
  test::PortListener& holder = *ports->holder;
  test::PortListener& neighbour = *ports->neighbour;

  auto found = find_port_listeners(port);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::vector<pid_t>{holder.pid()});

  auto killed = kill_port_listeners(port);
  ASSERT_TRUE(killed);
  EXPECT_EQ(*killed, std::vector<pid_t>{holder.pid()});
  // A killed process does not vanish at the instant of the signal, so its end is polled for, while
  // the neighbour is checked after that.
  EXPECT_TRUE(test::eventually([&] { return !holder.alive(); }, 5s));
  EXPECT_TRUE(neighbour.alive());
  auto none = find_port_listeners(port);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace lumivista::platform
