// The server's connection handling: slow, idle and oversized clients cannot
// hold it up or fill its memory, and keep-alive, pipelining, chunked bodies
// and 100-continue work.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/child_process.hpp"
#include "support/resident_memory.hpp"
#include "support/sanitizer.hpp"
#include "support/server_sockets.hpp"
#include "support/temp_dir.hpp"
#include "web_admin/running_server.hpp"

namespace lumivista::web_admin {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;
using test::RunningServer;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// The head of a login whose JSON body has this length.
std::string login_head(size_t length) {
  return fmt::format("POST /api/auth HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                     length);
}

using lumivista::test::rss_bytes;

// How often each thread of this process went to sleep and woke again so
// far (its voluntary context switches).
std::map<std::string, int64_t> wake_ups_by_thread() {
  std::map<std::string, int64_t> counts;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) counts[task.path().filename()] = std::stoll(line.substr(24));
    }
  }
  return counts;
}

class Connections : public ::testing::Test {
 protected:
  // Milliseconds of one GET of the start page on a new connection.
  double timed_get(int port) {
    auto start = Clock::now();
    RawConnection c(port);
    c.send(kGet);
    auto r = c.read_reply(5s);
    EXPECT_TRUE(r && r->status == 200);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }

  lumivista::test::TempDir root{"lv-conn"};
  lumivista::test::ScopedEnv program_data{"ProgramData", (root / "pd").c_str()};
};

TEST_F(Connections, IdleDribblingAndSlowClientsDoNotDelayOthers) {
  RunningServer server;
  ASSERT_TRUE(server.listening());
  const int port = server.port();

  std::vector<std::unique_ptr<RawConnection>> idle, dribbling, uploading;
  for (int i = 0; i < 50; ++i) {
    auto c = std::make_unique<RawConnection>(port);
    c->send(kGet);
    ASSERT_TRUE(c->read_reply());
    idle.push_back(std::move(c));  // kept open, asking nothing more
  }
  for (int i = 0; i < 16; ++i) dribbling.push_back(std::make_unique<RawConnection>(port));
  for (int i = 0; i < 10; ++i) {
    auto c = std::make_unique<RawConnection>(port);
    c->send("POST /api/auth HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: 1000\r\n\r\n{");
    uploading.push_back(std::move(c));
  }
  // One byte every 100 ms from each slow client while the GETs run.
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: ";
    for (size_t i = 0; !done; ++i) {
      for (auto& c : dribbling) c->send(std::string(1, i < head.size() ? head[i] : 'x'));
      for (auto& c : uploading) c->send(" ");
      std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(300ms);  // the slow requests are in

  std::vector<double> times;
  for (int i = 0; i < 20; ++i) times.push_back(timed_get(port));
  done = true;
  trickle.join();
  std::sort(times.begin(), times.end());
  EXPECT_LT(times[times.size() / 2], 50.0) << fmt::format("{}", fmt::join(times, " "));
  EXPECT_LT(times.back(), 500.0) << fmt::format("{}", fmt::join(times, " "));
  // The idle connections are still served.
  idle[0]->send(kGet);
  auto again = idle[0]->read_reply();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST_F(Connections, WithNothingOpenTheServerSleeps) {
  // A sanitizer's runtime starts a thread of its own with the first other
  // thread; it is there before the server.
  std::thread([] {}).join();
  const auto before_server = wake_ups_by_thread();
  RunningServer server;
  ASSERT_TRUE(server.listening());
  std::this_thread::sleep_for(500ms);  // its threads are started and waiting
  // The wake-ups in two seconds of the server's threads (those that came
  // with it and stay; one that starts meanwhile wakes to start).
  auto wake_ups_in_two_seconds = [&] {
    const auto before = wake_ups_by_thread();
    std::this_thread::sleep_for(2s);
    int64_t woken = 0;
    for (const auto& [thread, count] : wake_ups_by_thread()) {
      auto it = before.find(thread);
      if (it != before.end() && !before_server.contains(thread)) woken += count - it->second;
    }
    return woken;
  };
  EXPECT_LE(wake_ups_in_two_seconds(), 4) << "just started";
  // A connection that came and went leaves at most one look at the times
  // behind (its keep-alive time, 5 s).
  {
    RawConnection c(server.port());
    c.send(kGet);
    ASSERT_TRUE(c.read_reply());
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(wake_ups_in_two_seconds(), 4) << "after a connection";
}

TEST_F(Connections, HugeBodiesAreNeverHeldInMemory) {
  RunningServer server;
  ASSERT_TRUE(server.listening());
  const int port = server.port();

  struct Case {
    std::string head;
    bool chunked;
    size_t bytes;
    int status;
  };
  const Case cases[] = {
      {"POST /api/auth HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 268435456\r\n\r\n",
       false, 268'435'456, 413},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 268435456\r\n\r\n", false, 268'435'456, 405},
      {"POST /albums/x HTTP/1.1\r\nHost: x\r\nContent-Length: 268435456\r\n\r\n", false, 268'435'456, 405},
      {"POST /api/auth HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
       true, 52'428'800, 413},
      {"POST /api/kiosk/nothing HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", true, 52'428'800, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head.substr(0, 30));
    const size_t before = rss_bytes();
    std::atomic<size_t> peak{before};
    std::atomic<bool> sending{true};
    std::thread watch([&] {
      while (sending) {
        peak = std::max(peak.load(), rss_bytes());
        std::this_thread::sleep_for(5ms);
      }
    });
    RawConnection conn(port);
    conn.send(c.head);
    // Send on until the server has answered and closed, or all is sent.
    std::string piece(65'536, '{');
    std::string chunk = fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
    size_t sent = 0;
    while (sent < c.bytes && conn.send(c.chunked ? chunk : piece)) sent += piece.size();
    auto reply = conn.read_reply(5s);
    sending = false;
    watch.join();
    ASSERT_TRUE(reply) << "sent " << sent;
    EXPECT_EQ(reply->status, c.status);
    EXPECT_LT(sent, c.bytes) << "the server stopped taking the body";
    // A sanitizer's shadow memory and freed-block quarantine grow with
    // every allocation: there the refused body alone is seen.
    if (lumivista::test::kSanitizer.empty()) {
      EXPECT_LT(peak - before, 16u << 20) << "grew by " << (peak - before);
    }
  }
  if (!lumivista::test::kSanitizer.empty()) std::cout << "[ NOTE     ] no memory bound under " << lumivista::test::kSanitizer << "\n";
}

TEST_F(Connections, ABodilessPostToAReadOnlyPathIsAnsweredAtOnceAndTheConnectionKept) {
  RunningServer server;
  ASSERT_TRUE(server.listening());
  RawConnection c(server.port());
  auto start = Clock::now();
  c.send("POST / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.read_reply(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->header("allow"), "GET");
  EXPECT_LT(Clock::now() - start, 1s);
  c.send(kGet);
  auto next = c.read_reply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_F(Connections, TheHeadHasADeadlineAndIdleConnectionsAreClosed) {
  HttpLimits limits;
  limits.head_deadline = 300ms;
  limits.keep_alive_idle = 200ms;
  RunningServer server(limits);
  ASSERT_TRUE(server.listening());

  // One byte at a time, each well within any per-read time-out.
  RawConnection slow(server.port());
  auto start = Clock::now();
  std::optional<lumivista::test::RawResponse> answer;
  for (char ch : std::string("GET / HTTP/1.1\r\nHost: x\r\n")) {
    if (!slow.send(std::string(1, ch))) break;
    if ((answer = slow.read_reply(50ms))) break;
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 408);
  EXPECT_TRUE(answer->header("date").ends_with(" GMT")) << answer->header("date");
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(slow.closed_within(1s));

  RawConnection idle(server.port());
  idle.send(kGet);
  ASSERT_TRUE(idle.read_reply());
  EXPECT_TRUE(idle.closed_within(2s));

  // A connection that never sends is closed at the head's deadline.
  RawConnection silent(server.port());
  EXPECT_TRUE(silent.closed_within(2s));
}

TEST_F(Connections, HeadAndBodyMustArriveWithinTheDeadlineOfTheFirstByte) {
  HttpLimits limits;
  limits.request_deadline = 600ms;
  RunningServer server(limits);
  ASSERT_TRUE(server.listening());
  RawConnection slow(server.port());
  auto start = Clock::now();
  slow.send("POST /api/auth HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n");
  // A byte every 50 ms: steady progress does not extend the deadline.
  std::optional<lumivista::test::RawResponse> answer;
  for (int i = 0; i < 100 && !answer; ++i) {
    if (!slow.send(" ")) break;
    answer = slow.read_reply(50ms);
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 408);
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_GE(Clock::now() - start, 600ms);
}

TEST_F(Connections, BodiesPastTheMemoryBudgetWaitUnreadUntilThereIsRoom) {
  HttpLimits limits;
  limits.body_memory = 1u << 20;
  RunningServer server(limits);
  ASSERT_TRUE(server.listening());
  auto post = [](size_t pin_bytes) {
    std::string body = "{\"pin\":\"" + std::string(pin_bytes, '1') + "\"}";
    return std::pair{login_head(body.size()), body};
  };
  // The first takes 900 KB of the 1 MiB and stalls just before its end.
  auto [head_a, body_a] = post(900'000);
  RawConnection a(server.port(), "127.0.0.2");
  a.send(head_a + body_a.substr(0, body_a.size() - 10));
  std::this_thread::sleep_for(200ms);
  // The second's 300 KB do not fit beside it.
  auto [head_b, body_b] = post(300'000);
  RawConnection b(server.port(), "127.0.0.3");
  b.send(head_b);
  std::this_thread::sleep_for(100ms);
  b.send(body_b);
  EXPECT_FALSE(b.read_reply(500ms)) << "read past the budget";
  // Requests without a body go on.
  EXPECT_LT(timed_get(server.port()), 1000.0);
  a.send(body_a.substr(body_a.size() - 10));
  auto answer_a = a.read_reply(5s);
  ASSERT_TRUE(answer_a);
  EXPECT_EQ(answer_a->status, 200);
  auto answer_b = b.read_reply(5s);
  ASSERT_TRUE(answer_b) << "read once the memory came back";
  EXPECT_EQ(answer_b->status, 200);
}

TEST_F(Connections, ABodyWaitingForMemoryWhoseClientWentIsDroppedUnlessItIsAllThere) {
  HttpLimits limits;
  limits.body_memory = 1u << 20;
  RunningServer server(limits);
  ASSERT_TRUE(server.listening());
  auto login = [](size_t length) {
    const std::string body = "{\"pin\":\"" + std::string(length - 10, '1') + "\"}";
    return login_head(body.size()) + body;
  };
  // The first takes nearly all of the 1 MiB and stalls just before its end.
  const std::string first = login(1'000'000);
  RawConnection a(server.port(), "127.0.0.2");
  a.send(first.substr(0, first.size() - 10));
  std::this_thread::sleep_for(200ms);
  // Two more wait for memory: one whose client sent a part of it and went,
  // one whose client sent all of it and then closed its side.
  const std::string part = login(200'000).substr(0, 30'000);
  int gone = lumivista::test::connect_loopback(server.port(), "127.0.0.3");
  ASSERT_GE(gone, 0);
  ASSERT_EQ(::send(gone, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  RawConnection whole(server.port(), "127.0.0.4");
  ASSERT_TRUE(whole.send(login(66'000)));
  ::shutdown(whole.fd(), SHUT_WR);
  std::this_thread::sleep_for(200ms);
  ::close(gone);
  // The server lets go of the one that went at once, not at its deadline.
  EXPECT_TRUE(lumivista::test::eventually(
      [&] { return lumivista::test::sockets_in_state(server.port(), {"127.0.0.3"}, lumivista::test::kCloseWait) == 0; },
      1s))
      << "still held";
  EXPECT_FALSE(whole.read_reply(10ms));
  a.send(first.substr(first.size() - 10));
  auto answer_a = a.read_reply(5s);
  ASSERT_TRUE(answer_a);
  EXPECT_EQ(answer_a->status, 200);
  auto answer_whole = whole.read_reply(5s);
  ASSERT_TRUE(answer_whole) << "read and answered once the memory came back";
  EXPECT_EQ(answer_whole->status, 200);
}

TEST_F(Connections, TheHeadCapIsOnTheHeadItselfHoweverItArrives) {
  RunningServer server;
  ASSERT_TRUE(server.listening());
  auto get_with_filler = [](size_t head_bytes) {
    std::string start = "GET / HTTP/1.1\r\nHost: x\r\n";
    std::string filler;
    while (start.size() + filler.size() + 2 < head_bytes) {
      const size_t field = std::min<size_t>(4000, head_bytes - start.size() - filler.size() - 2);
      filler += "X-F: " + std::string(field < 9 ? 0 : field - 7, 'a') + "\r\n";
    }
    return start + filler + "\r\n";
  };
  // Over the cap, whether it comes in one piece or in many.
  for (bool one_piece : {true, false}) {
    SCOPED_TRACE(one_piece ? "one piece" : "in pieces");
    const std::string big = get_with_filler(60'000);
    RawConnection c(server.port());
    if (one_piece) {
      c.send(big);
    } else {
      for (size_t at = 0; at < big.size(); at += 1000) {
        c.send(std::string_view(big).substr(at, 1000));
        std::this_thread::sleep_for(1ms);
      }
    }
    auto r = c.read_reply(5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    // A refusal is dated as every reply is.
    EXPECT_TRUE(r->header("date").ends_with(" GMT")) << r->header("date");
  }
  // Heads under the cap, pipelined past it in one piece: every one served.
  const std::string head = get_with_filler(20'000);
  RawConnection c(server.port());
  c.send(head + head + head);
  for (int i = 0; i < 3; ++i) {
    auto r = c.read_reply(5s);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200) << i;
  }
}

TEST_F(Connections, WhenTheBodyBudgetIsFullTheAddressHoldingTheMostGivesUpItsBodyFurthestBehind) {
  // 8 MiB: 3 MiB per address, 0.5 MiB kept for small bodies.
  HttpLimits limits;
  limits.body_memory = 8u << 20;
  RunningServer server(limits);
  ASSERT_TRUE(server.listening());
  // Bodies that have sent one byte each: 3 MiB from 127.0.0.2, 3 MiB from
  // 127.0.0.3 and 1.5 MiB from 127.0.0.4 fill all but the small bodies' part.
  std::vector<std::unique_ptr<RawConnection>> held;
  auto hold = [&](const char* from, size_t length) {
    held.push_back(std::make_unique<RawConnection>(server.port(), from));
    held.back()->send(login_head(length) + "{");
    std::this_thread::sleep_for(20ms);  // each in before the next: ages differ
  };
  for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
    for (int i = 0; i < 3; ++i) hold(from, 1u << 20);
  }
  hold("127.0.0.4", 3u << 19);

  // A newcomer's 1 MiB: 127.0.0.2 and 127.0.0.3 hold the most; 127.0.0.2's
  // bodies are older, and its oldest is the furthest behind.
  const std::string body = "{\"pin\":\"" + std::string((1u << 20) - 10, '1') + "\"}";
  RawConnection newcomer(server.port(), "127.0.0.5");
  const auto start = Clock::now();
  newcomer.send(login_head(body.size()) + body);
  auto r = newcomer.read_reply(5s);
  ASSERT_TRUE(r) << "the budget made no room";
  EXPECT_EQ(r->status, 200);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(held[0]->closed_within(2s)) << "the body given up";
  for (size_t i = 1; i < held.size(); ++i) EXPECT_FALSE(held[i]->closed_within(10ms)) << i;
}

TEST_F(Connections, KeepAlivePipeliningChunkedBodiesAndContinue) {
  RunningServer server;
  ASSERT_TRUE(server.listening());
  const std::string json = "Content-Type: application/json\r\n";

  RawConnection c(server.port());
  c.send(std::string(kGet) + "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n" + "GET /api/auth HTTP/1.1\r\nHost: x\r\n\r\n");
  auto first = c.read_reply();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  c.expect_head_only(true);
  auto second = c.read_reply();
  c.expect_head_only(false);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->header("content-length"), first->header("content-length"));
  auto third = c.read_reply();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 405);

  // A chunked body, split across writes, is read whole.
  c.send("POST /api/auth HTTP/1.1\r\nHost: x\r\n" + json + "Transfer-Encoding: chunked\r\n\r\n6\r\n{\"pin\"");
  std::this_thread::sleep_for(20ms);
  c.send("\r\n5\r\n:\"0\"}\r\n0\r\n\r\n");
  auto chunked = c.read_reply();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, R"({"error":"PIN 미설정","ok":false})");

  // 100-continue comes only once the route reads the body.
  c.send("POST /api/auth HTTP/1.1\r\nHost: x\r\n" + json + "Expect: 100-continue\r\nContent-Length: 11\r\n\r\n");
  auto go_on = c.read_reply();
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->status, 100);
  c.send(R"({"pin":"0"})");
  auto after = c.read_reply();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  RawConnection refused(server.port());
  refused.send("POST /api/auth HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nExpect: 100-continue\r\n"
               "Content-Length: 11\r\n\r\n");
  auto no_continue = refused.read_reply();
  ASSERT_TRUE(no_continue);
  EXPECT_EQ(no_continue->status, 415);

  // Two framings at once are refused and the connection ends.
  RawConnection smuggle(server.port());
  smuggle.send("POST /api/auth HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
  auto bad = smuggle.read_reply();
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->header("connection"), "close");
  EXPECT_TRUE(smuggle.closed_within(3s));
}

}  // namespace
}  // namespace lumivista::web_admin
