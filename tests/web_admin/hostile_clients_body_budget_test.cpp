// Attacks on the memory of request bodies: slow bodies, chunk sizes past
// the cap, requests refused from their head before their body, one address
// holding bodies, a slow but honest upload, and logins and uploads behind
// bodies that others hold or trickle on pace.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/data_dir.hpp"
#include "config/display_settings.hpp"
#include "config/operator_pin.hpp"
#include "support/child_process.hpp"
#include "support/server_sockets.hpp"
#include "support/temp_dir.hpp"
#include "web_admin/hostile_clients.hpp"

namespace lumivista::web_admin::test {
namespace {

TEST_F(HostileClients, SlowBodiesHoldNoThread) {
  RunningServer server;
  ASSERT_TRUE(server.listening());
  for (const auto& crowd : kCrowds) {
    SCOPED_TRACE(fmt::format("{} clients from {} addresses", crowd.clients, crowd.addresses));
    MemoryWatch memory;
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (size_t i = 0; i < crowd.clients; ++i) {
      auto address = client_address(i, crowd.addresses);
      slow.push_back(std::make_unique<RawConnection>(server.port(), address.c_str()));
      slow.back()->send(kAuthHead + "Content-Length: 2000000\r\n\r\n{");
    }
    // A byte now and then from each, each well within any time-out.
    std::atomic<bool> done{false};
    std::thread trickle([&] {
      while (!done) {
        for (auto& c : slow) c->send(" ");
        std::this_thread::sleep_for(200ms);
      }
    });
    std::this_thread::sleep_for(300ms);
    Probe probe(server.port());
    std::this_thread::sleep_for(1500ms);
    auto slowest = probe.finish();
    done = true;
    trickle.join();
    EXPECT_LT(slowest, 1000ms);
    EXPECT_GT(probe.answered(), 2);
    expect_within_allowance(memory.growth());
  }
}

TEST_F(HostileClients, AChunkPastTheCapIsAnsweredAtOnce) {
  RunningServer server;
  ASSERT_TRUE(server.listening());
  struct Case {
    std::string head;
    int status;
    std::string body;  // a start of it
  };
  const Case cases[] = {
      {kAuthHead, 413, "Failed to buffer the request body: length limit exceeded"},
      {"POST /api/kiosk/reprint HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n", 413,
       "Failed to buffer the request body: length limit exceeded"},
      // The handler meets a failed read where the cap falls: no image.
      {"POST /api/kiosk/capture HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n", 200,
       R"({"error":"이미지 없음","ok":false})"},
  };
  for (const auto& c : cases) {
    for (std::string size : {"ffffffffffffffff", "200001"}) {
      SCOPED_TRACE(c.head.substr(0, 30) + size);
      RawConnection conn(server.port(), "127.0.0.2");
      auto start = Clock::now();
      conn.send(c.head + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\nabc");
      auto r = conn.read_reply(5s);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      EXPECT_TRUE(r->body.starts_with(c.body)) << r->body;
      EXPECT_LT(Clock::now() - start, 1s);
    }
  }
}

TEST_F(HostileClients, ARequestRefusedFromItsHeadIsAnsweredWithoutContinueOrItsBody) {
  RunningServer server;
  ASSERT_TRUE(server.listening());
  const std::string big = "Expect: 100-continue\r\nContent-Length: 10485760\r\n\r\n";
  struct Case {
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"POST /api/help-image/upload?ext=png HTTP/1.1\r\nHost: x\r\n", 401},  // no token
      {kAuthHead, 413},
      {"POST /api/auth HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n", 415},
      {"POST /api/kiosk/capture HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data\r\n", 400},
      {"POST /api/auth HTTP/1.1\r\nHost: x\r\nOrigin: http://elsewhere\r\n" "Content-Type: application/json\r\n",
       403},
      {"POST /nowhere HTTP/1.1\r\nHost: x\r\n", 404},
      {"POST / HTTP/1.1\r\nHost: x\r\n", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head.substr(0, 40));
    RawConnection conn(server.port(), "127.0.0.2");
    conn.send(c.head + big);
    auto r = conn.read_reply(2s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("connection"), "close") << "the body never came";
  }
}

TEST_F(HostileClients, OneAddressHoldingBodiesLeavesTheRestOfTheBodyBudgetToOthers) {
  ASSERT_TRUE(set_operator_pin("2468"));
  RunningServer server;
  ASSERT_TRUE(server.listening());
  const std::string token = operator_token(server.port(), "127.0.0.4");
  ASSERT_FALSE(token.empty());
  std::string image(10u << 20, '\x89');
  const std::string upload_head = fmt::format(
      "POST /api/help-image/upload?ext=png HTTP/1.1\r\nHost: x\r\nX-Auth-Token: {}\r\n"
      "Content-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n",
      token, image.size());
  const std::string login = "{\"pin\":\"1357\"}";

  constexpr size_t kBody = 2u << 20;
  for (size_t sent : {size_t{1}, kBody - 1}) {
    SCOPED_TRACE(fmt::format("{} bytes of each body sent", sent));
    // Sixteen 2 MiB logins from 127.0.0.2 would take the whole 32 MiB.
    BodyHolders holders(server.port(), "127.0.0.2", 16, kBody, sent);
    ASSERT_TRUE(lumivista::test::eventually([&] { return holders.settled(); }, 10s));
    std::this_thread::sleep_for(200ms);

    // A login sent as head, then body, as phones often do.
    for (const char* from : {"127.0.0.3", "127.0.0.1"}) {
      RawConnection c(server.port(), from);
      const auto start = Clock::now();
      c.send(kAuthHead + fmt::format("Content-Length: {}\r\n\r\n", login.size()));
      std::this_thread::sleep_for(50ms);
      c.send(login);
      auto r = c.read_reply(2s);
      ASSERT_TRUE(r) << from << " got no answer";
      EXPECT_EQ(r->status, 200) << from;
      EXPECT_LT(Clock::now() - start, 2s) << from;
    }
    // A 10 MiB help image from a third address.
    RawConnection up(server.port(), "127.0.0.4");
    const auto start = Clock::now();
    std::thread sender([&] { up.send(upload_head + image); });
    auto r = up.read_reply(15s);
    ::shutdown(up.fd(), SHUT_RDWR);
    sender.join();
    ASSERT_TRUE(r) << "the upload got no answer";
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_LT(Clock::now() - start, 15s);
    EXPECT_EQ(holders.reopened(), 0) << "a body on pace was dropped";
  }
}

TEST_F(HostileClients, ATenMegabyteHelpImageSentAt256KibPerSecondIsStored) {
  ASSERT_TRUE(set_operator_pin("2468"));
  RunningServer server;
  ASSERT_TRUE(server.listening());
  const std::string token = operator_token(server.port(), "127.0.0.2");
  ASSERT_FALSE(token.empty());
  std::string image(10u << 20, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 % 251);

  MemoryWatch memory;
  RawConnection c(server.port(), "127.0.0.2");
  c.send(fmt::format("POST /api/help-image/upload?ext=png HTTP/1.1\r\nHost: x\r\nX-Auth-Token: {}\r\n"
                     "Content-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n",
                     token, image.size()));
  // 64 KiB every quarter of a second.
  const auto start = Clock::now();
  for (size_t at = 0; at < image.size(); at += 65536) {
    ASSERT_TRUE(c.send(std::string_view(image).substr(at, 65536))) << at;
    std::this_thread::sleep_until(start + (at / 65536 + 1) * 250ms);
  }
  auto r = c.read_reply(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(nlohmann::json::parse(r->body),
            nlohmann::json::parse(fmt::format(R"({{"ok":true,"filename":"guide.png","url":"/help-images/guide.png",)"
                                              R"("size":{}}})",
                                              image.size())));
  EXPECT_EQ(lumivista::test::read_file(data_dir() / "help_images" / "guide.png"), image);
  EXPECT_EQ(DisplaySettings::load().help_image_filename, "guide.png");
  expect_within_allowance(memory.growth());

  // One byte more, announced or in a chunk, gets the route's own answer at
  // once.
  const std::string head = fmt::format("POST /api/help-image/upload?ext=png HTTP/1.1\r\nHost: x\r\nX-Auth-Token: {}\r\n",
                                       token);
  for (std::string framing : {fmt::format("Content-Length: {}\r\n\r\n", image.size() + 1),
                              fmt::format("Transfer-Encoding: chunked\r\n\r\n{:x}\r\n", image.size() + 1)}) {
    RawConnection over(server.port(), "127.0.0.2");
    over.send(head + framing);
    auto refused = over.read_reply(1s);
    ASSERT_TRUE(refused) << framing;
    EXPECT_EQ(refused->status, 413);
    EXPECT_EQ(refused->body, R"({"error":"10MB 이하만 허용됩니다","ok":false})");
  }
}

TEST_F(HostileClients, UnderBodiesHeldByOthersALoginFromANewAddressAndAnUploadOnPaceGetThrough) {
  ASSERT_TRUE(set_operator_pin("2468"));
  RunningServer server;
  ASSERT_TRUE(server.listening());
  const char* uploader = "127.0.6.2";
  const std::string token = operator_token(server.port(), uploader);
  ASSERT_FALSE(token.empty());
  const std::string image(10u << 20, '\x89');
  const std::string upload_head = fmt::format(
      "POST /api/help-image/upload?ext=png HTTP/1.1\r\nHost: x\r\nX-Auth-Token: {}\r\n"
      "Content-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n",
      token, image.size());

  struct Holding {
    std::string from;
    size_t count, length, sent;
    bool before_next = false;  // in before the next holding comes
  };
  struct Mix {
    std::string name;
    std::vector<Holding> holdings;
  };
  constexpr size_t kBig = 2u << 20, kSmall = 64 * 1024;
  std::vector<Holding> small_ones;
  for (int a = 2; a < 11; ++a) small_ones.push_back({fmt::format("127.0.5.{}", a), 60, kSmall, kSmall - 1});
  const Mix mixes[] = {
      {"big bodies, some all but their last byte, and small ones",
       {{"127.0.3.2", 6, kBig, kBig - 1, true},
        {"127.0.3.3", 6, kBig, 1, true},
        {"127.0.3.4", 3, kBig, 1, true},
        {"127.0.3.5", 40, kSmall, 1}}},
      {"small bodies of nine addresses, all but their last byte", small_ones},
  };
  int next_login = 2;
  for (const auto& mix : mixes) {
    SCOPED_TRACE(mix.name);
    // A 10 MiB upload at a steady 2 MiB/s starts just before the attack.
    RawConnection up(server.port(), uploader);
    const auto start = Clock::now();
    std::thread sender([&] {
      if (!up.send(upload_head)) return;
      for (size_t at = 0; at < image.size(); at += 65536) {
        if (!up.send(std::string_view(image).substr(at, 65536))) return;
        std::this_thread::sleep_until(start + (at / 65536 + 1) * 31250us);
      }
    });
    std::this_thread::sleep_for(100ms);
    const auto attack = Clock::now();
    std::vector<std::unique_ptr<BodyHolders>> holders;
    for (const auto& h : mix.holdings) {
      holders.push_back(std::make_unique<BodyHolders>(server.port(), h.from.c_str(), h.count, h.length, h.sent));
      if (h.before_next) {
        EXPECT_TRUE(lumivista::test::eventually([&] { return holders.back()->settled(); }, 5s));
      }
    }
    // A login sent as head, then body, from a new address, twice in the
    // attack's first seconds, while the upload goes on (the memory it gives
    // back when it ends is not what the login is waiting for).
    for (auto at : {500ms, 2500ms}) {
      std::this_thread::sleep_until(attack + at);
      const std::string from = fmt::format("127.0.7.{}", next_login++);
      RawConnection c(server.port(), from.c_str());
      const auto asked = Clock::now();
      c.send(kAuthHead + "Content-Length: 14\r\n\r\n");
      std::this_thread::sleep_for(50ms);
      c.send("{\"pin\":\"2468\"}");
      auto r = c.read_reply(2s);
      EXPECT_TRUE(r && r->status == 200 && nlohmann::json::parse(r->body).value("ok", false))
          << "the login at " << at.count() << " ms got no answer";
      EXPECT_LT(Clock::now() - asked, 2s) << at.count() << " ms";
    }
    auto r = up.read_reply(std::chrono::duration_cast<std::chrono::milliseconds>(start + 15s - Clock::now()));
    const auto took = Clock::now() - start;
    ::shutdown(up.fd(), SHUT_RDWR);
    sender.join();
    ASSERT_TRUE(r) << "the upload was given up";
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_LT(took, 15s);
  }
}

// Bodies from some addresses, each announced at `length` and sent whole but
// its last `unsent` bytes, then a byte a second each until they fall
// silent; their connections stay open and are never made again. The
// connections answered 503 (their body given up) are counted.
class TricklingBodies {
 public:
  TricklingBodies(int port, const std::vector<std::string>& from, size_t per_address, size_t length, size_t unsent)
      : port_(port), from_(from) {
    for (const auto& address : from) {
      for (size_t i = 0; i < per_address; ++i) {
        auto c = std::make_unique<RawConnection>(port, address.c_str());
        if (c->connected()) conns_.push_back(std::move(c));
      }
    }
    thread_ = std::thread([this, length, sent = length - unsent] {
      const std::string request = kAuthHead + fmt::format("Content-Length: {}\r\n\r\n", length) + std::string(sent, ' ');
      for (auto& c : conns_) c->send(request);
      sent_ = true;
      auto next = Clock::now();
      while (!done_) {
        if (!silent_ && Clock::now() >= next) {
          for (auto& c : conns_) ::send(c->fd(), " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          next += 1s;
        }
        for (auto& c : conns_) {
          char reply[64];
          ssize_t n = ::recv(c->fd(), reply, sizeof reply, MSG_DONTWAIT | MSG_PEEK);
          if (n >= 12 && std::string_view(reply, 12) == "HTTP/1.1 503" && answered_.insert(c.get()).second) {
            ++given_up_;
          }
        }
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  ~TricklingBodies() {
    done_ = true;
    thread_.join();
  }
  // Every body sent as far as it goes at first, and read by the server.
  bool all_read() const {
    if (!sent_) return false;
    auto sockets = lumivista::test::server_sockets(port_, from_);
    return sockets.size() == conns_.size() &&
           std::all_of(sockets.begin(), sockets.end(), [](const auto& s) { return s.receive_queue == 0; });
  }
  void fall_silent() { silent_ = true; }
  int given_up() const { return given_up_; }

 private:
  int port_;
  std::vector<std::string> from_;
  std::vector<std::unique_ptr<RawConnection>> conns_;
  std::set<const RawConnection*> answered_;
  std::atomic<bool> sent_{false}, silent_{false}, done_{false};
  std::atomic<int> given_up_{0};
  std::thread thread_;
};

TEST_F(HostileClients, BehindBodiesOnPaceSmallLoginsGetInChunkedOrNotAndAnUploadGetsRoomOnceTheyFallSilent) {
  ASSERT_TRUE(set_operator_pin("2468"));
  RunningServer server;
  ASSERT_TRUE(server.listening());
  const char* uploader = "127.0.8.2";
  const std::string token = operator_token(server.port(), uploader);
  ASSERT_FALSE(token.empty());
  // Three addresses hold 30 MiB (all the budget has for bodies over 64 KiB)
  // in fifteen 2 MiB login bodies, on pace.
  TricklingBodies holders(server.port(), {"127.0.8.10", "127.0.8.11", "127.0.8.12"}, 5, 2u << 20, 120);
  ASSERT_TRUE(lumivista::test::eventually([&] { return holders.all_read(); }, 10s));

  // Logins from new addresses, sent as head, then body 50 ms later: with a
  // length, and in one chunk (twice).
  const std::string pin = "{\"pin\":\"2468\"}";
  const std::string by_length[2] = {"Content-Length: 14\r\n\r\n", pin};
  const std::string chunked[2] = {"Transfer-Encoding: chunked\r\n\r\n", fmt::format("e\r\n{}\r\n0\r\n\r\n", pin)};
  const std::pair<const char*, const std::string*> logins[] = {
      {"127.0.8.20", by_length}, {"127.0.8.21", chunked}, {"127.0.8.22", chunked}};
  for (const auto& [from, parts] : logins) {
    SCOPED_TRACE(from);
    RawConnection c(server.port(), from);
    const auto asked = Clock::now();
    c.send(kAuthHead + parts[0]);
    std::this_thread::sleep_for(50ms);
    c.send(parts[1]);
    auto r = c.read_reply(2s);
    EXPECT_TRUE(r && r->status == 200 && nlohmann::json::parse(r->body).value("ok", false)) << "no answer in 2 s";
    EXPECT_LT(Clock::now() - asked, 2s);
  }
  {
    // A chunked body that passes 64 KiB is a big body: it waits for room.
    RawConnection c(server.port(), "127.0.8.23");
    c.send(kAuthHead + "Transfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 12; ++i) c.send(fmt::format("4000\r\n{}\r\n", std::string(16384, ' ')));
    c.send("0\r\n\r\n");
    EXPECT_FALSE(c.read_reply(2s)) << "answered although the big bodies' room is taken";
  }

  // A 3 MiB help image at 1 MiB/s from a fourth address finds no room; one
  // second into it the holders stop sending and keep their connections.
  const std::string image(3u << 20, '\x89');
  RawConnection up(server.port(), uploader);
  const auto start = Clock::now();
  std::thread sender([&] {
    if (!up.send(fmt::format("POST /api/help-image/upload?ext=png HTTP/1.1\r\nHost: x\r\nX-Auth-Token: {}\r\n"
                             "Content-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n",
                             token, image.size()))) {
      return;
    }
    for (size_t at = 0; at < image.size(); at += 65536) {
      if (!up.send(std::string_view(image).substr(at, 65536))) return;
      std::this_thread::sleep_until(start + (at / 65536 + 1) * 62500us);
    }
  });
  std::this_thread::sleep_until(start + 1s);
  holders.fall_silent();
  auto r = up.read_reply(std::chrono::duration_cast<std::chrono::milliseconds>(start + 20s - Clock::now()));
  const auto took = Clock::now() - start;
  ::shutdown(up.fd(), SHUT_RDWR);
  sender.join();
  ASSERT_TRUE(r) << "no answer within 20 s";
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_LT(took, 20s);
  // The bodies given up for it were told so.
  EXPECT_TRUE(lumivista::test::eventually([&] { return holders.given_up() >= 2; }, 2s)) << holders.given_up();
}

}  // namespace
}  // namespace lumivista::web_admin::test
