// Many event-stream clients on raw loopback connections, all read by one
// poller, which notes when each of them receives its next event: enough to
// tell how long one change takes to reach every open stream.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/raw_http.hpp"

namespace lumivista::test {

class EventStreamClients {
 public:
  using Clock = std::chrono::steady_clock;

  // `from` is the clients' own address (another loopback address stands
  // for another machine).
  EventStreamClients(int port, size_t count, std::string_view target = "/api/kiosk/queue/sse",
                     const char* from = "127.0.0.1") {
    std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
    for (size_t i = 0; i < count; ++i) {
      Client c;
      c.fd = connect_loopback(port, from);
      if (c.fd >= 0 &&
          ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(c.fd);
        c.fd = -1;
      }
      clients_.push_back(std::move(c));
    }
  }
  // Connections that already stand, read the same way (a benchmark's anchor).
  explicit EventStreamClients(const std::vector<int>& connected) {
    for (int fd : connected) clients_.push_back(Client{fd, {}, 0, {}});
  }
  ~EventStreamClients() {
    for (auto& c : clients_) {
      if (c.fd >= 0) close_abruptly(c.fd);
    }
  }
  EventStreamClients(const EventStreamClients&) = delete;
  EventStreamClients& operator=(const EventStreamClients&) = delete;

  size_t size() const { return clients_.size(); }
  const std::string& received(size_t i) const { return clients_[i].bytes; }

  // Waits until every client holds at least `events` data events; gives the
  // moment the last of them arrived, none when the time ran out first.
  std::optional<Clock::time_point> wait_for_events(size_t events, std::chrono::milliseconds timeout) {
    auto until = Clock::now() + timeout;
    Clock::time_point last{};
    for (;;) {
      std::vector<pollfd> fds;
      std::vector<size_t> which;
      for (size_t i = 0; i < clients_.size(); ++i) {
        Client& c = clients_[i];
        if (c.events >= events) {
          last = std::max(last, c.reached);
          continue;
        }
        if (c.fd < 0) return std::nullopt;
        fds.push_back({c.fd, POLLIN, 0});
        which.push_back(i);
      }
      if (fds.empty()) return last;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0 || ::poll(fds.data(), fds.size(), static_cast<int>(left)) <= 0) return std::nullopt;
      auto now = Clock::now();
      for (size_t k = 0; k < fds.size(); ++k) {
        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Client& c = clients_[which[k]];
        char buf[16384];
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(c.fd);
          c.fd = -1;
          continue;
        }
        c.bytes.append(buf, static_cast<size_t>(n));
        size_t count = 0;
        for (size_t at = c.bytes.find("data: "); at != std::string::npos; at = c.bytes.find("data: ", at + 1)) ++count;
        if (count > c.events) {
          c.events = count;
          c.reached = now;
        }
      }
    }
  }

 private:
  struct Client {
    int fd = -1;
    std::string bytes;
    size_t events = 0;
    Clock::time_point reached{};
  };
  std::vector<Client> clients_;
};

}  // namespace lumivista::test
