// Attacks on the memory of unfinished request heads: heads that never end,
// from as many addresses as the descriptors allow, take at most their
// budget and give it back.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/net.hpp"
#include "support/raw_http.hpp"
#include "web_admin/hostile_clients.hpp"

namespace lumivista::web_admin::test {
namespace {

TEST_F(HostileClients, UnfinishedHeadsFromManyAddressesTakeAtMostTheirBudgetAndGiveItBack) {
  const uint64_t descriptors = platform::raise_descriptor_limit();
  if (descriptors < kDescriptorsForFloods) GTEST_SKIP() << too_few_descriptors(descriptors);
  RunningServer server;
  ASSERT_TRUE(server.listening());
  std::this_thread::sleep_for(200ms);
  MemoryWatch memory;
  // As many addresses as the descriptors allow (from 127.0.0.10, past the
  // probe's, up to 127.0.0.250), 64 connections each, every one with 32 KiB
  // of a head that never ends.
  const size_t addresses = std::min<uint64_t>(241, (descriptors - 1000) / 2 / 64);
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(32 * 1024 - 64, 'a');
  Probe probe(server.port());
  std::vector<int> flood;
  for (size_t a = 0; a < addresses; ++a) {
    const std::string from = fmt::format("127.0.0.{}", 10 + a);
    for (int i = 0; i < 64; ++i) {
      int fd = lumivista::test::connect_loopback(server.port(), from.c_str());
      if (fd < 0) continue;
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      flood.push_back(fd);
    }
  }
  auto slowest = probe.finish();
  EXPECT_LT(slowest, 1000ms);
  EXPECT_GT(flood.size(), 5000u);
  expect_within_allowance(memory.growth());
  for (int fd : flood) lumivista::test::close_abruptly(fd);
  EXPECT_TRUE(memory_given_back(memory.idle(), 16u << 20, 10s)) << (rss_bytes() - memory.idle()) << " bytes held";
}

}  // namespace
}  // namespace lumivista::web_admin::test
