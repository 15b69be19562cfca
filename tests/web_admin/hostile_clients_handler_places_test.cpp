// Attacks on the threads of handlers that wait on a peer: a peer that
// hangs, and bodies still coming, which hold no thread place.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/operator_pin.hpp"
#include "support/child_process.hpp"
#include "web_admin/hostile_clients.hpp"
#include "web_admin/peers.hpp"

namespace lumivista::web_admin::test {
namespace {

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

}  // namespace
}  // namespace lumivista::web_admin::test
