// Attacks on event streams: every stream place held by others, and floods
// of unread streams (and of bodies waiting for memory) that must not keep
// what came after their heads.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/net.hpp"
#include "support/child_process.hpp"
#include "support/event_stream_clients.hpp"
#include "support/raw_http.hpp"
#include "web_admin/hostile_clients.hpp"

namespace lumivista::web_admin::test {
namespace {

TEST_F(HostileClients, WithEveryStreamPlaceHeldByOthersTheKiosksOwnAndANewcomerStillGetTheirChanges) {
  const uint64_t descriptors = platform::raise_descriptor_limit();
  if (descriptors < kDescriptorsForFloods) GTEST_SKIP() << too_few_descriptors(descriptors);
  RunningServer server;
  ASSERT_TRUE(server.listening());
  auto queue = server.handle().kiosk_queue();
  std::this_thread::sleep_for(200ms);
  MemoryWatch memory;
  // 128 addresses x 32 streams that never read: all 4,096 places.
  std::vector<int> unread;
  std::vector<std::string> addresses;
  const std::string sse = "GET /api/kiosk/queue/sse HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int a = 0; a < 128; ++a) {
    addresses.push_back(fmt::format("127.0.0.{}", 10 + a));
    for (int i = 0; i < 32; ++i) {
      int fd = connect_with_small_window(server.port(), addresses.back().c_str());
      ASSERT_GE(fd, 0);
      ::send(fd, sse.data(), sse.size(), MSG_NOSIGNAL);
      unread.push_back(fd);
    }
  }
  ASSERT_TRUE(lumivista::test::eventually([&] { return queue->events()->open_streams() == 4096; }, 20s))
      << queue->events()->open_streams();
  // Changes with big texts: 256 control bytes in each style field, escaped
  // six-fold in every event.
  const std::string odd(256, '\x01');
  for (int i = 0; i < 300; ++i) queue->enqueue(odd, odd, fmt::format("s{}", i));

  // The kiosk's own page on the machine opens past the cap and gets changes.
  lumivista::test::EventStreamClients own(server.port(), 1);
  ASSERT_TRUE(own.wait_for_events(1, 5s));
  queue->enqueue("cartoon", "만화", "own");
  ASSERT_TRUE(own.wait_for_events(2, 5s));
  EXPECT_NE(own.received(0).find("\"session_id\":\"own\""), std::string::npos);
  // A new address takes the place of one stream of those holding the most.
  lumivista::test::EventStreamClients newcomer(server.port(), 1, "/api/kiosk/queue/sse", "127.0.0.200");
  ASSERT_TRUE(newcomer.wait_for_events(1, 5s));
  queue->enqueue("cartoon", "만화", "newcomer");
  ASSERT_TRUE(newcomer.wait_for_events(2, 5s));
  EXPECT_TRUE(lumivista::test::eventually([&] { return open_from(server.port(), addresses) == 4095; }, 5s))
      << open_from(server.port(), addresses);
  expect_within_allowance(memory.growth());
  for (int fd : unread) lumivista::test::close_abruptly(fd);
  EXPECT_TRUE(memory_given_back(memory.idle(), 16u << 20, 10s)) << (rss_bytes() - memory.idle()) << " bytes held";
}

TEST_F(HostileClients, WhatCameAfterAHeadIsKeptNeitherByAStreamNorByABodyWaitingForMemory) {
  if (auto why = cannot_flood_for_memory()) GTEST_SKIP() << *why;
  struct Flood {
    const char* name;
    std::string head;
    size_t streams;  // open once all are in
  };
  const Flood floods[] = {
      {"unread event streams", "GET /api/kiosk/queue/sse HTTP/1.1\r\nHost: x\r\n\r\n", 4096},
      {"logins waiting for body memory", kAuthHead + "Content-Length: 2000000\r\n\r\n", 0},
  };
  for (const auto& flood : floods) {
    SCOPED_TRACE(flood.name);
    RunningServer server;
    ASSERT_TRUE(server.listening());
    auto queue = server.handle().kiosk_queue();
    std::this_thread::sleep_for(200ms);
    MemoryWatch memory;
    // 128 addresses x 32 connections that never read, each head followed
    // in the same packet by 60,000 bytes (no request, or the first of the
    // body).
    const std::string request = flood.head + std::string(60'000, ' ');
    std::vector<int> fds;
    std::vector<std::string> addresses;
    for (int a = 0; a < 128; ++a) {
      addresses.push_back(fmt::format("127.0.0.{}", 10 + a));
      for (int i = 0; i < 32; ++i) {
        int fd = connect_with_small_window(server.port(), addresses.back().c_str());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        fds.push_back(fd);
      }
    }
    // The server has read from every one of them.
    EXPECT_TRUE(lumivista::test::eventually(
        [&] {
          auto sockets = lumivista::test::server_sockets(server.port(), addresses);
          return sockets.size() == fds.size() && std::all_of(sockets.begin(), sockets.end(), [&](const auto& s) {
                   return s.receive_queue < request.size();
                 });
        },
        20s));
    EXPECT_EQ(queue->events()->open_streams(), flood.streams);
    std::this_thread::sleep_for(500ms);  // while they hold
    const size_t growth = memory.growth();
    for (int fd : fds) lumivista::test::close_abruptly(fd);
    EXPECT_LT(growth, kMemoryAllowance) << (growth >> 20) << " MiB";
  }
}

}  // namespace
}  // namespace lumivista::web_admin::test
