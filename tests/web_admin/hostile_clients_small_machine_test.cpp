// Attacks on a small machine's descriptors: the web administration runs as
// a program of its own, both of its descriptor limits lowered, while slow
// readers of photos, or idle connections shed for newcomers and opened
// again, try to take every descriptor from the login, the kiosk and the
// operator.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/data_dir.hpp"
#include "config/display_settings.hpp"
#include "config/operator_pin.hpp"
#include "platform/net.hpp"
#include "support/child_process.hpp"
#include "support/raw_http.hpp"
#include "web_admin/hostile_clients.hpp"

namespace lumivista::web_admin::test {
namespace {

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
}  // namespace lumivista::web_admin::test
