// The real server against clients on the venue's network that try to take
// it down: slow bodies, slow readers, heaps of half-open connections, huge
// chunk sizes, a slow but honest upload, bodies held to keep a login out or
// to take the threads of handlers that wait on a peer, streams and idle
// connections that leave big buffers behind, readers of photos and idle
// connections reopened as fast as they are shed that would take every
// descriptor of a small machine (the server then runs as a program of its
// own, its limits lowered). Through all of it the start page
// and the login from another address are answered within a second, and the
// server's memory stays within 64 MiB of its idle level. Other clients'
// addresses are other loopback addresses (127.0.0.2 and up); 127.0.0.1,
// the machine's own, is not capped per address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/data_dir.hpp"
#include "config/display_settings.hpp"
#include "config/operator_pin.hpp"
#include "platform/net.hpp"
#include "support/child_process.hpp"
#include "support/event_stream_clients.hpp"
#include "support/raw_http.hpp"
#include "support/resident_memory.hpp"
#include "support/sanitizer.hpp"
#include "support/server_sockets.hpp"
#include "support/temp_dir.hpp"
#include "web_admin/peers.hpp"
#include "web_admin/running_server.hpp"

namespace lumivista::web_admin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RawConnection;
using test::RunningServer;
using Clock = std::chrono::steady_clock;

constexpr const char* kProbeAddress = "127.0.0.9";
constexpr size_t kMemoryAllowance = 64u << 20;
// A sanitizer's shadow memory and freed-block quarantine grow with every
// allocation: there the bound is left out and the other checks stay.
void expect_within_allowance(size_t growth) {
  if (lumivista::test::kSanitizer.empty()) {
    EXPECT_LT(growth, kMemoryAllowance);
  }
}
const std::string kAuthHead = "POST /api/auth HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";

using lumivista::test::open_from;
using lumivista::test::queued_towards;
using lumivista::test::rss_bytes;

// The process's resident memory, sampled until the watch ends: its peak
// above the level when the watch began.
class MemoryWatch {
 public:
  MemoryWatch() : idle_(rss_bytes()), peak_(idle_) {
    thread_ = std::thread([this] {
      while (!done_) {
        peak_ = std::max(peak_.load(), rss_bytes());
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~MemoryWatch() { stop(); }
  size_t growth() {
    stop();
    return peak_ - idle_;
  }
  size_t idle() const { return idle_; }

 private:
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  size_t idle_;
  std::atomic<size_t> peak_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// From another address, over and over while it runs: the start page and a
// login, each on a new connection; the slowest answer is kept.
class Probe {
 public:
  explicit Probe(int port) : port_(port) {
    thread_ = std::thread([this] {
      while (!done_) {
        once("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        once(kAuthHead + "Content-Length: 11\r\n\r\n{\"pin\":\"1\"}");
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~Probe() { finish(); }
  // Ends probing; the slowest answer (5 s for none at all).
  std::chrono::milliseconds finish() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return slowest_;
  }
  int answered() const { return answered_; }

 private:
  void once(const std::string& request) {
    auto start = Clock::now();
    RawConnection c(port_, kProbeAddress);
    c.send(request);
    auto r = c.read_reply(5s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (r && r->status == 200) {
      ++answered_;
    } else {
      took = 5000ms;
    }
    slowest_ = std::max(slowest_, took);
  }

  int port_;
  std::atomic<bool> done_{false};
  std::chrono::milliseconds slowest_{0};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// A client that reads slowly, or not at all.
int connect_with_small_window(int port, const char* from) {
  return lumivista::test::connect_loopback(port, from, 4096);
}

// `count` clients spread over `addresses` loopback addresses from 127.0.0.10.
std::string client_address(size_t i, size_t addresses) {
  return addresses == 1 ? "127.0.0.2" : fmt::format("127.0.0.{}", 10 + i % addresses);
}

// Connections from one address that each announce a body (a login's, by
// default) and send only its first `sent` bytes, held open (reopened when
// dropped) by a thread of their own until the holder goes.
class BodyHolders {
 public:
  BodyHolders(int port, const char* from, size_t count, size_t length, size_t sent, const std::string& head = kAuthHead)
      : port_(port), from_(from), request_(head + fmt::format("Content-Length: {}\r\n\r\n", length)) {
    request_.append(sent, ' ');
    conns_.resize(count);
    thread_ = std::thread([this] { run(); });
  }
  ~BodyHolders() {
    done_ = true;
    thread_.join();
    for (auto& c : conns_) {
      if (c.fd >= 0) lumivista::test::close_abruptly(c.fd);
    }
  }
  // Whether every connection has sent all it will, or all the server took.
  bool settled() const { return settled_; }
  int reopened() const { return reopened_; }

 private:
  struct Conn {
    int fd = -1;
    size_t sent = 0;
  };
  void run() {
    bool first_round = true;
    while (!done_) {
      std::vector<pollfd> fds;
      for (auto& c : conns_) {
        if (c.fd < 0) {
          c.fd = lumivista::test::connect_loopback(port_, from_);
          c.sent = 0;
          if (!first_round) ++reopened_;
          if (c.fd >= 0) ::fcntl(c.fd, F_SETFL, O_NONBLOCK);
        }
        while (c.fd >= 0 && c.sent < request_.size()) {
          ssize_t n = ::send(c.fd, request_.data() + c.sent, request_.size() - c.sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          c.sent += static_cast<size_t>(n);
        }
        fds.push_back({c.fd, static_cast<short>(POLLIN | (c.sent < request_.size() ? POLLOUT : 0)), 0});
      }
      first_round = false;
      bool waiting = false;
      for (const auto& f : fds) waiting = waiting || (f.events & POLLOUT);
      ::poll(fds.data(), fds.size(), 50);
      settled_ = !waiting || std::none_of(fds.begin(), fds.end(), [](const pollfd& f) { return f.revents & POLLOUT; });
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        if (::recv(conns_[i].fd, buf, sizeof buf, 0) <= 0) {
          lumivista::test::close_abruptly(conns_[i].fd);
          conns_[i].fd = -1;
        }
      }
    }
  }

  int port_;
  const char* from_;
  std::string request_;
  std::vector<Conn> conns_;
  std::atomic<bool> done_{false};
  std::atomic<bool> settled_{false};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

// A peer that takes connections and never answers, as a remote service
// behind an uplink that hangs; when it goes, the connections it held are
// reset, so the requests waiting on it end.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, SOMAXCONN) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~SilentPeer() { hang_up(); }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  int port() const { return port_; }
  std::string base(std::string_view path = "") const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  // Resets what it holds and takes no more.
  void hang_up() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Peers of the web administration that are all this one.
  std::shared_ptr<Peers> as_peers() const {
    CentralClient central;
    central.base_url = base();
    StyleClientOptions style;
    style.base_url = base("/api/v1/ipp");
    style.mail_domain = "kiosk.test";
    return std::make_shared<Peers>(std::move(central), std::move(style), BundleSource{base("/api/caricature")});
  }
  // A server on 127.0.0.1 whose peers are all this one.
  ServeOptions server_options() const {
    ServeOptions options;
    options.host = "127.0.0.1";
    options.peers = as_peers();
    return options;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The floods at the real caps need thousands of descriptors at both ends
// of each connection in this one process.
constexpr uint64_t kDescriptorsForFloods = 10'000;
std::string too_few_descriptors(uint64_t limit) {
  return fmt::format("the hard limit on descriptors is {}, under the {} this flood needs at both ends", limit,
                     kDescriptorsForFloods);
}

// Whether the process's memory came back within `slack` of `idle`.
bool memory_given_back(size_t idle, size_t slack, std::chrono::milliseconds within) {
  if (!lumivista::test::kSanitizer.empty()) return true;
  return lumivista::test::eventually([&] { return rss_bytes() < idle + slack; }, within);
}

class HostileClients : public ::testing::Test {
 protected:
  // An album file of `size` bytes (sparse), for replies bigger than any
  // socket holds.
  static void album_file(const std::string& name, uintmax_t size) {
    const fs::path file = data_dir() / "albums" / "A1" / name;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).close();
    fs::resize_file(file, size);
  }

  // A login token for the PIN 2468 (set before), asked for from `from`;
  // empty when the login fails.
  static std::string operator_token(int port, const char* from) {
    RawConnection c(port, from);
    c.send(kAuthHead + "Content-Length: 14\r\n\r\n{\"pin\":\"2468\"}");
    auto r = c.read_reply();
    if (!r) return {};
    return nlohmann::json::parse(r->body).value("token", "");
  }

  lumivista::test::TempDir root{"lv-hostile"};
  lumivista::test::ScopedEnv program_data{"ProgramData", (root / "pd").c_str()};
  lumivista::test::ScopedEnv tmpdir{"TMPDIR", (root / "tmp").c_str()};
  bool made_tmp = fs::create_directories(root / "tmp");
};

struct Crowd {
  size_t clients;
  size_t addresses;
};
const Crowd kCrowds[] = {{40, 1}, {40, 4}, {200, 1}, {200, 4}};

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

TEST_F(HostileClients, HandlersWaitingOnAHungPeerLeaveThreadsForTheLogin) {
  ASSERT_TRUE(set_operator_pin("2468"));
  SilentPeer peer;
  RunningServer server(peer.server_options());
  ASSERT_TRUE(server.listening());
  // The kiosk style list needs no token and waits on the style service.
  std::vector<std::unique_ptr<RawConnection>> asking;
  auto ask = [&](size_t addresses, size_t each, size_t first) {
    for (size_t a = 0; a < addresses; ++a) {
      for (size_t i = 0; i < each; ++i) {
        asking.push_back(std::make_unique<RawConnection>(server.port(), fmt::format("127.0.0.{}", first + a).c_str()));
        asking.back()->send("GET /api/kiosk/styles HTTP/1.1\r\nHost: x\r\n\r\n");
      }
    }
    std::this_thread::sleep_for(300ms);  // the refusals are out
    int refused = 0;
    for (auto& c : asking) {
      if (auto r = c->read_reply(10ms)) refused += r->status == 503 ? 1 : 0;
    }
    asking.clear();  // the waiting ones go on waiting in the server
    return refused;
  };
  // Ten from each of four addresses: four of each wait, six are refused at once.
  EXPECT_EQ(ask(4, 10, 10), 24);
  // Four from each of three more: eight more wait, 24 in all.
  EXPECT_EQ(ask(3, 4, 20), 4);

  for (int i = 0; i < 2; ++i) {
    RawConnection c(server.port(), "127.0.0.30");
    const auto start = Clock::now();
    c.send(kAuthHead + "Content-Length: 14\r\n\r\n{\"pin\":\"2468\"}");
    auto r = c.read_reply(3s);
    ASSERT_TRUE(r) << "login " << i << " found no thread";
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(nlohmann::json::parse(r->body).value("ok", false), true);
    EXPECT_LT(Clock::now() - start, 3s);
  }
  // The handlers waiting end before the server stops.
  peer.hang_up();
}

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

TEST_F(HostileClients, AThreadPlaceIsHeldByAHandlerThatRunsNotByABodyStillComing) {
  ASSERT_TRUE(set_operator_pin("2468"));
  SilentPeer peer;
  RunningServer server(peer.server_options());
  // The handlers waiting on the peer end before the server stops, however
  // the test ends.
  struct HangUpFirst {
    SilentPeer& peer;
    ~HangUpFirst() { peer.hang_up(); }
  } hang_up_first{peer};
  ASSERT_TRUE(server.listening());
  const std::string token = operator_token(server.port(), "127.0.0.30");
  ASSERT_FALSE(token.empty());
  const std::string reprint = "POST /api/kiosk/reprint HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  std::vector<std::string> addresses;
  for (int a = 0; a < 6; ++a) addresses.push_back(fmt::format("127.0.0.{}", 10 + a));

  {
    // A reprint whose body is still to come, its head read.
    RawConnection late(server.port(), "127.0.0.31");
    late.send(reprint + "Content-Length: 2\r\n\r\n");
    ASSERT_TRUE(lumivista::test::eventually(
        [&] {
          auto sockets = lumivista::test::server_sockets(server.port(), {"127.0.0.31"});
          return sockets.size() == 1 && sockets[0].receive_queue == 0;
        },
        5s));
    // 24 handlers wait on the silent peer, four from each of six addresses.
    std::vector<std::unique_ptr<RawConnection>> waiting;
    for (const auto& from : addresses) {
      for (int i = 0; i < 4; ++i) {
        waiting.push_back(std::make_unique<RawConnection>(server.port(), from.c_str()));
        waiting.back()->send("GET /api/kiosk/styles HTTP/1.1\r\nHost: x\r\n\r\n");
      }
    }
    // Once they all run, a request past them is refused from its head,
    // before its body (one that is not waits for its body, holding no
    // place, and is given up).
    EXPECT_TRUE(lumivista::test::eventually(
        [&] {
          RawConnection past(server.port(), "127.0.0.32");
          past.send(reprint + "Content-Length: 1000\r\n\r\n");
          auto r = past.read_reply(500ms);
          return r && r->status == 503;
        },
        10s));
    // The one whose body was still coming is refused once it is in.
    late.send("{}");
    auto r = late.read_reply(2s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    // The peer goes (its port refuses from now on): the handlers end.
    peer.hang_up();
    for (auto& c : waiting) EXPECT_TRUE(c->read_reply(10s));
  }

  // The same six addresses each hold four reprint bodies that trickle, one
  // byte of 1000, reopened when they end: their handlers have not run.
  std::vector<std::unique_ptr<BodyHolders>> trickling;
  for (const auto& from : addresses) {
    trickling.push_back(std::make_unique<BodyHolders>(server.port(), from.c_str(), 4, 1000, 1, reprint));
  }
  for (const auto& t : trickling) ASSERT_TRUE(lumivista::test::eventually([&] { return t->settled(); }, 10s));
  std::this_thread::sleep_for(200ms);
  // Every route that waits on a peer, from another address, gets its
  // handler's answer (the peer's port refuses at once now).
  const std::string routes[] = {
      "GET /api/kiosk/config HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /api/kiosk/styles HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /api/kiosk/stores HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /api/albums/server HTTP/1.1\r\nHost: x\r\nX-Auth-Token: " + token + "\r\n\r\n",
      reprint + "Content-Length: 2\r\n\r\n{}",
  };
  for (const auto& request : routes) {
    SCOPED_TRACE(request.substr(0, request.find("HTTP")));
    RawConnection c(server.port(), "127.0.0.32");
    const auto start = Clock::now();
    c.send(request);
    auto r = c.read_reply(2s);
    ASSERT_TRUE(r) << "no answer";
    EXPECT_NE(r->status, 503);
    EXPECT_LT(Clock::now() - start, 2s);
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

// A flood of thousands of connections at both ends in this one process,
// for what the server's memory holds while it lasts: none under a
// sanitizer, where memory is not what the program takes.
std::optional<std::string> cannot_flood_for_memory() {
  const uint64_t descriptors = platform::raise_descriptor_limit();
  if (descriptors < kDescriptorsForFloods) return too_few_descriptors(descriptors);
  if (!lumivista::test::kSanitizer.empty()) {
    return fmt::format("memory is not measured under {}", lumivista::test::kSanitizer);
  }
  return std::nullopt;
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

// ---- descriptors

// The web administration as a program of its own, both of its descriptor
// limits lowered to `limit` as on a small machine (the test's own sockets
// then take none of them). It serves until its standard input, a FIFO the
// test holds open, ends.
class ServerProgram {
 public:
  ServerProgram(const fs::path& folder, uint64_t limit) : input_(folder / "server-input") {
    ::mkfifo(input_.c_str(), 0600);
    writer_ = ::open(input_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    child_ = std::make_unique<lumivista::test::ChildProcess>(
        std::vector<std::string>{"/usr/bin/prlimit", fmt::format("--nofile={}:{}", limit, limit),
                                 std::string(LUMIVISTA_BIN_DIR) + "/lumivista-webadmin-host.exe"},
        std::vector<std::pair<std::string, std::string>>{}, folder, folder / "server.log", input_);
    lumivista::test::eventually(
        [&] {
          const std::string out = child_->output();
          const size_t at = out.find("listening ");
          if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
          port_ = std::atoi(out.c_str() + at + 10);
          return true;
        },
        30s);
  }
  ~ServerProgram() {
    // Its input ends: it stops.
    if (writer_ >= 0) ::close(writer_);
    child_->wait(10s);
  }
  ServerProgram(const ServerProgram&) = delete;
  ServerProgram& operator=(const ServerProgram&) = delete;

  int port() const { return port_; }
  std::string output() const { return child_->output(); }
  // The descriptors it holds now.
  size_t descriptors() const {
    std::error_code ec;
    size_t n = 0;
    for (fs::directory_iterator it(fmt::format("/proc/{}/fd", child_->pid()), ec), end; !ec && it != end;
         it.increment(ec)) {
      ++n;
    }
    return n;
  }

 private:
  fs::path input_;
  int writer_ = -1;
  std::unique_ptr<lumivista::test::ChildProcess> child_;
  int port_ = 0;
};

// The most descriptors the server held, looked at every 10 ms until the
// watch ends.
class DescriptorWatch {
 public:
  explicit DescriptorWatch(const ServerProgram& server)
      : thread_([this, &server] {
          while (!done_) {
            most_ = std::max(most_.load(), server.descriptors());
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  ~DescriptorWatch() { finish(); }
  size_t finish() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return most_;
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<size_t> most_{0};
  std::thread thread_;
};

// A photo's reader on a slow link (small segments and window, so the server
// holds its file rather than handing it all to the system at once).
int connect_on_slow_link(int port, const char* from) { return lumivista::test::connect_loopback(port, from, 4096, 1024); }

// Readers of one photo, `each` from every one of `addresses` addresses (from
// 127.0.2.10), each taking just over 1 KiB every 10 s, 1,152 bytes every 9 s
// from its reply's first bytes, which keeps its reply open.
class SlowPhotoReaders {
 public:
  SlowPhotoReaders(int port, size_t addresses, size_t each, const std::string& request) {
    for (size_t i = 0; i < each; ++i) {
      for (size_t a = 0; a < addresses; ++a) {
        const std::string from = fmt::format("127.0.2.{}", 10 + a);
        int fd = connect_on_slow_link(port, from.c_str());
        if (fd < 0) continue;
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        readers_.emplace_back().fd = fd;
      }
    }
    thread_ = std::thread([this] { run(); });
  }
  ~SlowPhotoReaders() {
    done_ = true;
    thread_.join();
    for (auto& r : readers_) {
      if (r.fd >= 0) lumivista::test::close_abruptly(r.fd);
    }
  }
  // Every one of them answered or closed.
  bool settled() const { return settled_; }
  // Those that are being sent the photo.
  size_t served() const { return served_; }

 private:
  static constexpr size_t kPiece = 1152;
  static constexpr auto kEvery = 9s;
  struct Reader {
    int fd = -1;
    bool started = false, photo = false;
    Clock::time_point next;
  };

  void run() {
    while (!done_) {
      std::vector<pollfd> first;
      std::vector<Reader*> whose;
      for (auto& r : readers_) {
        if (r.fd >= 0 && !r.started) {
          first.push_back({r.fd, POLLIN, 0});
          whose.push_back(&r);
        }
      }
      ::poll(first.data(), first.size(), 50);
      const auto now = Clock::now();
      for (size_t i = 0; i < first.size(); ++i) {
        if (first[i].revents) take(*whose[i], now);
      }
      size_t served = 0;
      bool settled = true;
      for (auto& r : readers_) {
        if (r.fd >= 0 && r.started && now >= r.next) take(r, now);
        served += r.fd >= 0 && r.photo ? 1 : 0;
        settled = settled && (r.fd < 0 || r.started);
      }
      served_ = served;
      settled_ = settled;
    }
  }
  void take(Reader& r, Clock::time_point now) {
    char piece[kPiece];
    size_t got = 0;
    while (got < kPiece) {
      const ssize_t n = ::recv(r.fd, piece + got, kPiece - got, 0);
      if (n > 0) {
        got += static_cast<size_t>(n);
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        lumivista::test::close_abruptly(r.fd);
        r.fd = -1;
      }
      break;
    }
    if (!r.started && got > 0) {
      r.started = true;
      r.photo = std::string_view(piece, std::min<size_t>(got, 12)) == "HTTP/1.1 200";
      r.next = now;
    }
    r.next += kEvery;
  }

  std::vector<Reader> readers_;
  std::atomic<bool> done_{false}, settled_{false};
  std::atomic<size_t> served_{0};
  std::thread thread_;
};

// A photo read 4 KiB eight times a second (32 KiB/s) on a slow link: the
// reply's body, once it is all in; empty when the connection ended before.
class SteadyPhotoReader {
 public:
  SteadyPhotoReader(int port, const char* from, const std::string& request)
      : fd_(connect_on_slow_link(port, from)) {
    timeval patience{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    thread_ = std::thread([this] { run(); });
  }
  ~SteadyPhotoReader() {
    if (thread_.joinable()) thread_.join();
    lumivista::test::close_abruptly(fd_);
  }
  bool started() const { return started_; }
  std::string body() {
    if (thread_.joinable()) thread_.join();
    return body_;
  }

 private:
  void run() {
    std::string got;
    size_t whole = std::string::npos;
    char piece[4096];
    const auto start = Clock::now();
    for (int i = 1; got.size() < whole; ++i) {
      size_t n = 0;
      while (n < sizeof piece && got.size() + n < whole) {
        const ssize_t r = ::recv(fd_, piece + n, std::min(sizeof piece - n, whole - got.size() - n), 0);
        if (r <= 0) return;
        n += static_cast<size_t>(r);
      }
      got.append(piece, n);
      started_ = true;
      if (const size_t end = got.find("\r\n\r\n"); whole == std::string::npos && end != std::string::npos) {
        const size_t at = got.find("Content-Length: ");
        if (!got.starts_with("HTTP/1.1 200") || at > end) return;
        whole = end + 4 + std::stoul(got.substr(at + 16));
        head_ = end + 4;
      }
      std::this_thread::sleep_until(start + i * 125ms);
    }
    body_ = got.substr(head_);
  }

  int fd_;
  size_t head_ = 0;
  std::string body_;
  std::atomic<bool> started_{false};
  std::thread thread_;
};

struct DescriptorCase {
  const char* name;
  uint64_t limit;  // both limits of the server program
  size_t addresses;  // of 64 readers each
};

class HostileClientsOnASmallMachine : public HostileClients, public ::testing::WithParamInterface<DescriptorCase> {};

TEST_P(HostileClientsOnASmallMachine, SlowReadersOfPhotosLeaveRoomForTheLoginTheKioskAndANewReader) {
  const DescriptorCase& c = GetParam();
  // The test's own ends of the connections, and a limit it may hand down.
  const uint64_t own = platform::raise_descriptor_limit(), needed = std::max<uint64_t>(c.limit, c.addresses * 64 + 1000);
  if (own < needed) {
    GTEST_SKIP() << fmt::format("the hard limit on descriptors is {}, under the {} this test needs", own, needed);
  }
  ASSERT_TRUE(set_operator_pin("2468"));
  std::string photo(384u << 10, '\0');
  for (size_t i = 0; i < photo.size(); ++i) photo[i] = static_cast<char>(i * 7 % 251);
  fs::create_directories(data_dir() / "albums" / "A1");
  std::ofstream(data_dir() / "albums" / "A1" / "photo.jpg", std::ios::binary) << photo;
  const std::string get = "GET /albums/A1/photo.jpg HTTP/1.1\r\nHost: x\r\n\r\n";

  ServerProgram server(root.path(), c.limit);
  ASSERT_NE(server.port(), 0) << server.output();
  DescriptorWatch watch(server);
  // A reader within its share, already reading when the others come.
  SteadyPhotoReader steady(server.port(), "127.0.1.2", get);
  ASSERT_TRUE(lumivista::test::eventually([&] { return steady.started(); }, 5s));

  SlowPhotoReaders readers(server.port(), c.addresses, 64, get);
  const bool settled = lumivista::test::eventually([&] { return readers.settled(); }, 20s);
  std::cout << readers.served() << " slow readers are sent the photo (settled: " << settled << ")\n";
  // They hold the descriptors: at least half of them in replies.
  EXPECT_GE(readers.served() * 4, c.limit);

  {
    SCOPED_TRACE("the operator's login from a new address");
    RawConnection login(server.port(), "127.0.1.3");
    const auto asked = Clock::now();
    login.send(kAuthHead + "Content-Length: 14\r\n\r\n{\"pin\":\"2468\"}");
    auto r = login.read_reply(2s);
    EXPECT_TRUE(r && r->status == 200 && nlohmann::json::parse(r->body).value("ok", false)) << "no answer in 2 s";
    EXPECT_LT(Clock::now() - asked, 2s);
  }
  {
    SCOPED_TRACE("the kiosk's queue from the machine itself");
    RawConnection kiosk(server.port(), "127.0.0.1");
    const auto asked = Clock::now();
    kiosk.send("GET /api/kiosk/queue HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = kiosk.read_reply(2s);
    EXPECT_TRUE(r && r->status == 200) << "no answer in 2 s";
    EXPECT_LT(Clock::now() - asked, 2s);
  }
  {
    SCOPED_TRACE("a new reader from a new address");
    RawConnection reader(server.port(), "127.0.1.4");
    reader.send(get);
    auto r = reader.read_reply(10s);
    ASSERT_TRUE(r) << "no photo in 10 s";
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body == photo) << r->body.size() << " bytes";
  }
  EXPECT_GE(readers.served() * 4, c.limit) << "the slow readers still hold";
  const std::string steady_got = steady.body();
  EXPECT_TRUE(steady_got == photo) << "the steady reader got " << steady_got.size() << " bytes";
  const size_t most = watch.finish();
  std::cout << "the server held at most " << most << " descriptors of " << c.limit << "\n";
  EXPECT_LT(most, c.limit);
}

INSTANTIATE_TEST_SUITE_P(Limits, HostileClientsOnASmallMachine,
                         ::testing::Values(DescriptorCase{"Limit1024", 1024, 8}, DescriptorCase{"Limit8192", 8192, 64}),
                         [](const auto& info) { return std::string(info.param.name); });

// A visitor who keeps `each` idle connections open from every one of its
// addresses, sending nothing. With `again`, one the server closes is opened
// again from its address at once: a server at its total keeps shedding for
// them. Without, each address connects once.
class ChurningVisitor {
 public:
  ChurningVisitor(int port, std::vector<std::string> addresses, size_t each, bool again)
      : port_(port), addresses_(std::move(addresses)), each_(each), again_(again) {
    thread_ = std::thread([this] { run(); });
  }
  ~ChurningVisitor() {
    done_ = true;
    thread_.join();
    for (const auto& c : conns_) {
      if (c.fd >= 0) lumivista::test::close_abruptly(c.fd);
    }
  }
  // Connections made so far, and those the server closed.
  size_t opened() const { return opened_; }
  size_t closed() const { return closed_; }
  // Every address has made its first connections.
  bool all_in() const { return all_in_; }

 private:
  struct Conn {
    int fd = -1;
    size_t address = 0;
  };
  void open(Conn& c) {
    c.fd = lumivista::test::connect_loopback(port_, addresses_[c.address].c_str());
    if (c.fd >= 0) ++opened_;
  }
  void run() {
    for (size_t i = 0; i < each_ && !done_; ++i) {
      for (size_t a = 0; a < addresses_.size() && !done_; ++a) open(conns_.emplace_back(Conn{-1, a}));
    }
    all_in_ = true;
    std::vector<pollfd> fds;
    while (!done_) {
      fds.clear();
      for (const auto& c : conns_) fds.push_back({c.fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 20);
      for (size_t i = 0; i < fds.size() && !done_; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char byte;
        if (::recv(fds[i].fd, &byte, 1, MSG_DONTWAIT) > 0) continue;
        lumivista::test::close_abruptly(conns_[i].fd);
        conns_[i].fd = -1;
        ++closed_;
        if (again_) open(conns_[i]);
      }
    }
  }

  int port_;
  std::vector<std::string> addresses_;
  size_t each_;
  bool again_;
  std::vector<Conn> conns_;
  std::atomic<bool> done_{false}, all_in_{false};
  std::atomic<size_t> opened_{0}, closed_{0};
  std::thread thread_;
};

// Over and over until it ends: the logged-in operator's settings and an
// album photo, on one keep-alive connection from the operator's address as
// a browser keeps it (a request the server closed the connection on, as an
// idle connection given up for a newcomer, is sent again once on a new
// one, as a browser does), and the kiosk's queue from the machine itself,
// each on a new connection. What was wrong is kept, and the kiosk's slowest
// answer.
class OperatorAndKiosk {
 public:
  OperatorAndKiosk(int port, std::string token, std::string display_name, std::string photo)
      : port_(port), token_(std::move(token)), name_(std::move(display_name)), photo_(std::move(photo)) {
    operator_ = std::thread([this] {
      while (!done_) {
        read_settings();
        read_photo();
      }
    });
    kiosk_ = std::thread([this] {
      while (!done_) poll_queue();
    });
  }
  ~OperatorAndKiosk() { finish(); }
  void finish() {
    done_ = true;
    if (operator_.joinable()) operator_.join();
    if (kiosk_.joinable()) kiosk_.join();
  }
  std::vector<std::string> wrong() {
    std::lock_guard l(mutex_);
    return wrong_;
  }
  size_t settings_read() const { return settings_; }
  size_t photos_read() const { return photos_; }
  size_t polls() const { return polls_; }
  std::chrono::milliseconds slowest_poll() const { return slowest_poll_; }

 private:
  static constexpr auto kPatience = 10s;
  void note(std::string what) {
    std::lock_guard l(mutex_);
    if (wrong_.size() < 10) wrong_.push_back(std::move(what));
  }
  std::optional<lumivista::test::RawResponse> ask(const std::string& request) {
    for (int tries = 0; tries < 2; ++tries) {
      if (!browser_) browser_ = std::make_unique<RawConnection>(port_, "127.0.1.3");
      browser_->send(request);
      auto r = browser_->read_reply(kPatience);
      if (r) return r;
      browser_.reset();
    }
    return std::nullopt;
  }
  void read_settings() {
    auto r = ask("GET /api/settings HTTP/1.1\r\nHost: x\r\nX-Auth-Token: " + token_ + "\r\n\r\n");
    ++settings_;
    if (!r) return note("settings: no answer");
    auto body = nlohmann::json::parse(r->body, nullptr, false);
    if (r->status != 200 || body.is_discarded() || body.value("display_name", "") != name_) {
      note(fmt::format("settings: {} {}", r->status, r->body));
    }
  }
  void read_photo() {
    auto r = ask("GET /albums/A1/photo.jpg HTTP/1.1\r\nHost: x\r\n\r\n");
    ++photos_;
    if (!r) return note("photo: no answer");
    if (r->status != 200 || r->body != photo_) note(fmt::format("photo: {}, {} bytes", r->status, r->body.size()));
  }
  void poll_queue() {
    const auto asked = Clock::now();
    RawConnection c(port_, "127.0.0.1");
    c.send("GET /api/kiosk/queue HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = c.read_reply(kPatience);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    ++polls_;
    slowest_poll_ = std::max(slowest_poll_.load(), took);
    if (!r || r->status != 200) note(fmt::format("kiosk queue: {}", r ? r->status : 0));
    std::this_thread::sleep_for(50ms);
  }

  int port_;
  std::string token_, name_, photo_;
  std::unique_ptr<RawConnection> browser_;  // the operator thread's
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::vector<std::string> wrong_;
  std::atomic<size_t> settings_{0}, photos_{0}, polls_{0};
  std::atomic<std::chrono::milliseconds> slowest_poll_{0ms};
  std::thread operator_, kiosk_;
};

struct ChurnCase {
  const char* name;
  uint64_t limit;    // both limits of the server program
  size_t addresses;  // of the visitor
  // One connection from each address; else 72 each, past the 64 one
  // address may hold, so its own give way to them and are opened again.
  bool fresh;
};

class HostileClientsChurningOnASmallMachine : public HostileClients,
                                              public ::testing::WithParamInterface<ChurnCase> {};

// The server's total of descriptors for its connections: its limit less the
// reserve of 256 (half the limit under 512).
uint64_t connection_descriptors(uint64_t limit) { return limit > 512 ? limit - 256 : limit / 2; }

TEST_P(HostileClientsChurningOnASmallMachine, IdleConnectionsShedForNewcomersCountUntilClosedAndNoReadFails) {
  const ChurnCase& c = GetParam();
  const size_t each = c.fresh ? 1 : 72;
  const uint64_t own = platform::raise_descriptor_limit(), needed = c.addresses * each + 1000;
  if (own < needed) {
    GTEST_SKIP() << fmt::format("the hard limit on descriptors is {}, under the {} this test needs", own, needed);
  }
  ASSERT_TRUE(set_operator_pin("2468"));
  const std::string name = "매장 키오스크 7";
  ASSERT_TRUE(DisplaySettings::update([&](DisplaySettings& s) { s.display_name = name; }));
  std::string photo(3000, '\0');
  for (size_t i = 0; i < photo.size(); ++i) photo[i] = static_cast<char>(i * 13 % 251);
  fs::create_directories(data_dir() / "albums" / "A1");
  std::ofstream(data_dir() / "albums" / "A1" / "photo.jpg", std::ios::binary) << photo;

  ServerProgram server(root.path(), c.limit);
  ASSERT_NE(server.port(), 0) << server.output();
  const std::string token = operator_token(server.port(), "127.0.1.3");
  ASSERT_FALSE(token.empty());
  const size_t idle = server.descriptors();
  DescriptorWatch watch(server);
  OperatorAndKiosk reads(server.port(), token, name, photo);

  std::vector<std::string> from;
  for (size_t a = 0; a < c.addresses; ++a) {
    from.push_back(c.fresh ? fmt::format("127.3.{}.{}", a / 250, a % 250 + 1) : fmt::format("127.0.3.{}", 10 + a));
  }
  ChurningVisitor visitor(server.port(), from, each, !c.fresh);
  if (c.fresh) {
    EXPECT_TRUE(lumivista::test::eventually([&] { return visitor.all_in(); }, 120s));
    std::this_thread::sleep_for(1s);
  } else {
    std::this_thread::sleep_for(2s);
  }
  {
    SCOPED_TRACE("the operator's login from a new address");
    RawConnection login(server.port(), "127.0.1.5");
    const auto asked = Clock::now();
    login.send(kAuthHead + "Content-Length: 14\r\n\r\n{\"pin\":\"2468\"}");
    auto r = login.read_reply(c.fresh ? 10s : 2s);
    EXPECT_TRUE(r && r->status == 200 && nlohmann::json::parse(r->body).value("ok", false)) << "no answer";
    if (!c.fresh) {
      EXPECT_LT(Clock::now() - asked, 2s);
    }
  }
  if (!c.fresh) std::this_thread::sleep_for(3s);
  reads.finish();
  const size_t most = watch.finish();
  std::cout << fmt::format(
      "{} connections opened, {} closed by the server; {} settings, {} photos, {} kiosk polls (slowest {} ms); the "
      "server held at most {} descriptors of {} ({} at rest)\n",
      visitor.opened(), visitor.closed(), reads.settings_read(), reads.photos_read(), reads.polls(),
      reads.slowest_poll().count(), most, c.limit, idle);
  EXPECT_GT(visitor.closed(), 0u) << "the visitor was never shed for";
  EXPECT_EQ(reads.wrong(), std::vector<std::string>{});
  EXPECT_GT(reads.settings_read(), 0u);
  EXPECT_GT(reads.photos_read(), 0u);
  if (!c.fresh) {
    EXPECT_LT(reads.slowest_poll(), 2s);
  }
  // What its connections hold, shed ones included, stays within their
  // total; a few opens of the moment besides.
  EXPECT_LE(most, idle + connection_descriptors(c.limit) + 16);
  EXPECT_LE(most, c.limit - 64);
}

INSTANTIATE_TEST_SUITE_P(Limits, HostileClientsChurningOnASmallMachine,
                         ::testing::Values(ChurnCase{"Limit256", 256, 4, false},
                                           ChurnCase{"Limit1024", 1024, 16, false},
                                           ChurnCase{"Limit8192", 8192, 124, false},
                                           ChurnCase{"Limit8192FreshAddresses", 8192, 8000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumivista::web_admin
