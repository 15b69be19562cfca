// Attacks on connections and the replies they are sent: slow readers and a
// reply that hardly moves, half-open connections, an address whose
// connections are all mid-request, the cap for all, idle keep-alive
// connections, and readers of a big file that take it steadily or not at
// all.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/child_process.hpp"
#include "support/raw_http.hpp"
#include "web_admin/hostile_clients.hpp"

namespace lumivista::web_admin::test {
namespace {

TEST_F(HostileClients, SlowReadersHoldNoThreadAndAReplyThatHardlyMovesIsClosed) {
  album_file("big.bin", 20u << 20);
  HttpLimits limits;
  limits.progress_window = 1500ms;
  RunningServer server(limits);
  ASSERT_TRUE(server.listening());
  for (const auto& crowd : kCrowds) {
    SCOPED_TRACE(fmt::format("{} clients from {} addresses", crowd.clients, crowd.addresses));
    MemoryWatch memory;
    std::vector<int> readers;
    std::vector<std::string> addresses;
    const std::string get = "GET /albums/A1/big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    for (size_t i = 0; i < crowd.clients; ++i) {
      addresses.push_back(client_address(i, crowd.addresses));
      int fd = connect_with_small_window(server.port(), addresses.back().c_str());
      ASSERT_GE(fd, 0);
      ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
      readers.push_back(fd);
    }
    // They read nothing; the probe runs within the first window.
    Probe probe(server.port());
    std::this_thread::sleep_for(1000ms);
    auto slowest = probe.finish();
    EXPECT_LT(slowest, 1000ms);
    EXPECT_GT(probe.answered(), 2);
    // Nothing moved for a window: the server closes every one of them.
    EXPECT_TRUE(lumivista::test::eventually([&] { return open_from(server.port(), addresses) == 0; }, 8s))
        << open_from(server.port(), addresses) << " still open";
    // What they did not take goes with them, not left to the system to send.
    EXPECT_TRUE(lumivista::test::eventually([&] { return queued_towards(server.port(), addresses) == 0; }, 2s))
        << queued_towards(server.port(), addresses) << " bytes still queued";
    for (int fd : readers) lumivista::test::close_abruptly(fd);
    expect_within_allowance(memory.growth());
  }
}

TEST_F(HostileClients, HalfOpenConnectionsOfOneAddressLeaveOthersServed) {
  RunningServer server;
  ASSERT_TRUE(server.listening());
  MemoryWatch memory;
  std::vector<std::unique_ptr<RawConnection>> half_open;
  for (int i = 0; i < 600; ++i) {
    half_open.push_back(std::make_unique<RawConnection>(server.port(), "127.0.0.2"));
    ASSERT_TRUE(half_open.back()->connected()) << i;
    if (i % 2) half_open.back()->send("GET / HTTP/1.1\r\nHost:");
  }
  for (int i = 0; i < 20; ++i) {
    auto start = Clock::now();
    RawConnection c(server.port(), "127.0.0.3");
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = c.read_reply(5s);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
    EXPECT_LT(Clock::now() - start, 1s);
  }
  // The address holds 64: its oldest went for its newest, which is served.
  int closed = 0;
  for (auto& c : half_open) closed += c->closed_within(20ms) ? 1 : 0;
  EXPECT_GE(closed, 600 - 64);
  half_open.back()->send(" x\r\n\r\n");
  auto newest = half_open.back()->read_reply(5s);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->status, 200);
  expect_within_allowance(memory.growth());
}

TEST_F(HostileClients, AnAddressWhoseConnectionsAreAllMidRequestGetsNoMore) {
  album_file("big.bin", 20u << 20);
  RunningServer server;
  ASSERT_TRUE(server.listening());
  // 32 event streams and 32 replies that their readers do not take: 64
  // requests in progress.
  std::vector<int> busy;
  const std::string sse = "GET /api/kiosk/queue/sse HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string file = "GET /albums/A1/big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 64; ++i) {
    int fd = connect_with_small_window(server.port(), "127.0.0.2");
    ASSERT_GE(fd, 0);
    const std::string& request = i < 32 ? sse : file;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    busy.push_back(fd);
    // Each is in progress before the next comes.
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << i;
  }
  RawConnection refused(server.port(), "127.0.0.2");
  refused.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_FALSE(refused.read_reply(1s));
  EXPECT_TRUE(refused.closed_within(1s));
  RawConnection other(server.port(), "127.0.0.3");
  other.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = other.read_reply(1s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  for (int fd : busy) lumivista::test::close_abruptly(fd);
}

TEST_F(HostileClients, AtTheLimitForAllTheAddressHoldingTheMostMakesRoom) {
  HttpLimits limits;
  limits.max_connections = 80;
  RunningServer server(limits);
  ASSERT_TRUE(server.listening());
  std::vector<std::unique_ptr<RawConnection>> greedy, modest;
  for (int i = 0; i < 64; ++i) greedy.push_back(std::make_unique<RawConnection>(server.port(), "127.0.0.2"));
  for (int i = 0; i < 16; ++i) modest.push_back(std::make_unique<RawConnection>(server.port(), "127.0.0.3"));
  // Each newcomer of an address holding less is served, and stays; the
  // room comes from 127.0.0.2 each time.
  std::vector<std::unique_ptr<RawConnection>> newcomers;
  for (const char* from : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    newcomers.push_back(std::make_unique<RawConnection>(server.port(), from));
    newcomers.back()->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = newcomers.back()->read_reply(5s);
    ASSERT_TRUE(r) << from;
    EXPECT_EQ(r->status, 200) << from;
  }
  // A connection the server has not yet taken from its backlog is shed
  // when it is taken: the count is waited for, not read once.
  auto closed = [](auto& connections) {
    int n = 0;
    for (auto& c : connections) n += c->closed_within(1ms) ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(lumivista::test::eventually([&] { return closed(greedy) == 3; }, 5s)) << closed(greedy);
  EXPECT_EQ(closed(modest), 0);
  EXPECT_EQ(closed(greedy), 3) << "no more than the newcomers needed";
}

// One request on a connection that stays open: its status, 0 when no whole
// reply came. The reply is read into a buffer of the thread's own and
// dropped, so thousands of such clients take no memory of their own.
int fetch_on(int fd, const std::string& request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
  thread_local std::string got;
  got.clear();
  size_t head_end = std::string::npos, length = 0;
  char buf[16384];
  while (head_end == std::string::npos || got.size() < head_end + 4 + length) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return 0;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    got.append(buf, static_cast<size_t>(n));
    if (head_end == std::string::npos && (head_end = got.find("\r\n\r\n")) != std::string::npos) {
      const size_t at = got.find("Content-Length: ");
      if (at < head_end) length = std::stoul(got.substr(at + 16));
    }
  }
  return std::stoi(got.substr(9, 3));
}

TEST_F(HostileClients, IdleKeepAliveConnectionsKeepNoBufferOfTheirLastRequestOrReply) {
  if (auto why = cannot_flood_for_memory()) GTEST_SKIP() << *why;
  HttpLimits limits;
  // Long enough for the flood to stand on a loaded machine; what an idle
  // connection holds does not depend on it.
  limits.keep_alive_idle = 60s;
  RunningServer server(limits);
  ASSERT_TRUE(server.listening());
  std::this_thread::sleep_for(200ms);
  MemoryWatch memory;
  // 4,080 connections from 68 addresses: each asks for the start page with
  // a head of 30,000 bytes, then for the kiosk page, and stays open.
  std::string big_head = "GET / HTTP/1.1\r\nHost: x\r\nX-Filler: ";
  big_head += std::string(30'000 - big_head.size() - 4, 'a') + "\r\n\r\n";
  const std::string kiosk = "GET /kiosk HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::string> addresses;
  for (int a = 0; a < 68; ++a) addresses.push_back(fmt::format("127.0.0.{}", 10 + a));
  constexpr size_t kThreads = 8;
  std::vector<std::vector<int>> idle(kThreads);
  std::atomic<int> served{0};
  std::vector<std::thread> clients;
  for (size_t t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      for (size_t a = t; a < addresses.size(); a += kThreads) {
        for (int i = 0; i < 60; ++i) {
          int fd = lumivista::test::connect_loopback(server.port(), addresses[a].c_str());
          if (fd < 0) continue;
          idle[t].push_back(fd);
          if (fetch_on(fd, big_head) == 200 && fetch_on(fd, kiosk) == 200) ++served;
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(served, 4080);
  EXPECT_TRUE(lumivista::test::eventually([&] { return open_from(server.port(), addresses) == 4080u; }, 5s))
      << open_from(server.port(), addresses) << " hold, not all 4080";
  std::this_thread::sleep_for(500ms);
  const size_t growth = memory.growth();
  for (const auto& fds : idle) {
    for (int fd : fds) lumivista::test::close_abruptly(fd);
  }
  EXPECT_LT(growth, kMemoryAllowance) << (growth >> 20) << " MiB";
}

TEST_F(HostileClients, AReaderThatTakesABigFileSteadilyGetsItAndOneThatTakesNothingIsClosed) {
  album_file("big.jpg", 6u << 20);
  // The real caps: a reply that moves less than 1 KiB in 10 s is closed.
  RunningServer server;
  ASSERT_TRUE(server.listening());
  const std::string get = "GET /albums/A1/big.jpg HTTP/1.1\r\nHost: x\r\n\r\n";
  const char* steady_from = "127.0.0.2";
  const char* idle_from = "127.0.0.3";
  int steady = lumivista::test::connect_loopback(server.port(), steady_from);
  int idle = connect_with_small_window(server.port(), idle_from);
  ASSERT_GE(steady, 0);
  ASSERT_GE(idle, 0);
  const auto start = Clock::now();
  ::send(steady, get.data(), get.size(), MSG_NOSIGNAL);
  ::send(idle, get.data(), get.size(), MSG_NOSIGNAL);

  // What the system holds to send towards the steady reader, and when the
  // one that reads nothing was closed, seen once a second.
  std::atomic<bool> done{false};
  uint64_t most_queued = 0;
  std::optional<Clock::duration> idle_closed;
  std::thread watch([&] {
    while (!done) {
      most_queued = std::max(most_queued, queued_towards(server.port(), {steady_from}));
      if (!idle_closed && open_from(server.port(), {idle_from}) == 0) idle_closed = Clock::now() - start;
      std::this_thread::sleep_for(1s);
    }
  });
  // 4 KiB eight times a second, 32 KiB/s, for 40 s.
  constexpr size_t kPiece = 4096;
  constexpr auto kEvery = 125ms;
  const size_t asked = 40s / kEvery * kPiece;
  size_t got = 0;
  bool broke = false;
  char buf[kPiece];
  for (int i = 0; Clock::now() < start + 40s; ++i) {
    size_t piece = 0;
    while (piece < kPiece) {
      ssize_t n = ::recv(steady, buf, kPiece - piece, 0);
      if (n <= 0) break;
      piece += static_cast<size_t>(n);
    }
    got += piece;
    if (piece < kPiece) {
      broke = true;
      break;
    }
    std::this_thread::sleep_until(start + (i + 1) * kEvery);
  }
  const bool still_open = open_from(server.port(), {steady_from}) == 1;
  done = true;
  watch.join();
  lumivista::test::close_abruptly(steady);
  lumivista::test::close_abruptly(idle);

  std::cout << "the server's send queue towards the steady reader: at most " << most_queued << " bytes\n";
  if (most_queued < (1u << 20)) {
    std::cout << "it stayed under 1 MiB: this run could not show a reply judged by what its socket accepted\n";
  }
  EXPECT_FALSE(broke) << "the connection ended after " << got << " bytes";
  EXPECT_TRUE(still_open);
  EXPECT_GE(got, asked * 8 / 10) << "of " << asked;
  // Nothing taken for a window after the first: closed by the end of the
  // second, give or take the watch's second.
  ASSERT_TRUE(idle_closed) << "the reader that takes nothing is still open";
  EXPECT_LT(*idle_closed, 22s);
}

}  // namespace
}  // namespace lumivista::web_admin::test
