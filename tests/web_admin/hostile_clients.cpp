// The attacks' shared clients, watches and fixture (hostile_clients.hpp).
#include "web_admin/hostile_clients.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/data_dir.hpp"
#include "platform/net.hpp"
#include "support/child_process.hpp"
#include "support/raw_http.hpp"
#include "support/sanitizer.hpp"

namespace lumivista::web_admin::test {

// Drives the client side of the tests from background threads, so that the test's own thread can
// act while they run. One samples memory, one times small requests against the server, and one
// keeps unfinished requests open. Each loops until an atomic flag is set and is then joined, and
// what it gathered is read through atomics or after the join. The checks that bound memory pass or
// step aside when a sanitizer is in use.
void expect_within_allowance(size_t growth) {
  if (lumivista::test::kSanitizer.empty()) {
    EXPECT_LT(growth, kMemoryAllowance);
  }
}

// The idle level is sampled before the thread starts and also seeds the peak, so the subtraction
// in growth() cannot wrap below zero.
MemoryWatch::MemoryWatch() : idle_(rss_bytes()), peak_(idle_) {
  thread_ = std::thread([this] {
    while (!done_) {
      peak_ = std::max(peak_.load(), rss_bytes());
      std::this_thread::sleep_for(10ms);
    }
  });
}

size_t MemoryWatch::growth() {
  stop();
  return peak_ - idle_;
}

void MemoryWatch::stop() {
  done_ = true;
  // Both growth() and the destructor come here; the second call finds nothing left to join.
  if (thread_.joinable()) thread_.join();
}

Probe::Probe(int port) : port_(port) {
  thread_ = std::thread([this] {
    while (!done_) {
      once("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      once(kAuthHead + "Content-Length: 11\r\n\r\n{\"pin\":\"1\"}");
      std::this_thread::sleep_for(20ms);
    }
  });
}

std::chrono::milliseconds Probe::finish() {
  done_ = true;
  if (thread_.joinable()) thread_.join();
  // The slowest time is a plain field, written by the probing thread, so it is read only after the
  // join.
  return slowest_;
}

void Probe::once(const std::string& request) {
  auto start = Clock::now();
  RawConnection c(port_, kProbeAddress);
  c.send(request);
  auto r = c.read_reply(5s);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  if (r && r->status == 200) {
    ++answered_;
  } else {
    // A missing reply or another status counts as the full 5 s, so a quick refusal cannot pass for
    // a quick answer.
    took = 5000ms;
  }
  slowest_ = std::max(slowest_, took);
}

int connect_with_small_window(int port, const char* from) {
  return lumivista::test::connect_loopback(port, from, 4096);
}

std::string client_address(size_t i, size_t addresses) {
  return addresses == 1 ? "127.0.0.2" : fmt::format("127.0.0.{}", 10 + i % addresses);
}

BodyHolders::BodyHolders(int port, const char* from, size_t count, size_t length, size_t sent, const std::string& head)
    : port_(port), from_(from), request_(head + fmt::format("Content-Length: {}\r\n\r\n", length)) {
  request_.append(sent, ' ');
  conns_.resize(count);
  thread_ = std::thread([this] { run(); });
}

BodyHolders::~BodyHolders() {
  done_ = true;
  // run() uses the descriptors without a lock, so they are closed only once it has ended.
  thread_.join();
  for (auto& c : conns_) {
    if (c.fd >= 0) lumivista::test::close_abruptly(c.fd);
  }
}

void BodyHolders::run() {
  bool first_round = true;
  while (!done_) {
    std::vector<pollfd> fds;
    for (auto& c : conns_) {
      if (c.fd < 0) {
        c.fd = lumivista::test::connect_loopback(port_, from_);
        c.sent = 0;
        if (!first_round) ++reopened_;
        // Non-blocking, so one full socket cannot stall the others; c.sent keeps the place for the
        // next round.
        if (c.fd >= 0) ::fcntl(c.fd, F_SETFL, O_NONBLOCK);
      }
      while (c.fd >= 0 && c.sent < request_.size()) {
        ssize_t n = ::send(c.fd, request_.data() + c.sent, request_.size() - c.sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        c.sent += static_cast<size_t>(n);
      }
      // A failed connection is added too, keeping indexes in step with conns_; poll skips negative
      // descriptors.
      fds.push_back({c.fd, static_cast<short>(POLLIN | (c.sent < request_.size() ? POLLOUT : 0)), 0});
    }
    first_round = false;
    bool waiting = false;
    for (const auto& f : fds) waiting = waiting || (f.events & POLLOUT);
    ::poll(fds.data(), fds.size(), 50);
    // Bytes may remain unsent: it is enough that poll found no socket writable.
    settled_ = !waiting || std::none_of(fds.begin(), fds.end(), [](const pollfd& f) { return f.revents & POLLOUT; });
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      // Reply bytes are dropped; an end or error frees the slot, which the next round reconnects.
      if (::recv(conns_[i].fd, buf, sizeof buf, 0) <= 0) {
        lumivista::test::close_abruptly(conns_[i].fd);
        conns_[i].fd = -1;
      }
    }
  }
}

std::string too_few_descriptors(uint64_t limit) {
  return fmt::format("the hard limit on descriptors is {}, under the {} this flood needs at both ends", limit,
                     kDescriptorsForFloods);
}

bool memory_given_back(size_t idle, size_t slack, std::chrono::milliseconds within) {
  if (!lumivista::test::kSanitizer.empty()) return true;
  return lumivista::test::eventually([&] { return rss_bytes() < idle + slack; }, within);
}

std::optional<std::string> cannot_flood_for_memory() {
  const uint64_t descriptors = platform::raise_descriptor_limit();
  if (descriptors < kDescriptorsForFloods) return too_few_descriptors(descriptors);
  if (!lumivista::test::kSanitizer.empty()) {
    return fmt::format("memory is not measured under {}", lumivista::test::kSanitizer);
  }
  return std::nullopt;
}

void HostileClients::album_file(const std::string& name, uintmax_t size) {
  const fs::path file = data_dir() / "albums" / "A1" / name;
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary).close();
  // Growing the empty file sets its length without writing the contents.
  fs::resize_file(file, size);
}

std::string HostileClients::operator_token(int port, const char* from) {
  RawConnection c(port, from);
  c.send(kAuthHead + "Content-Length: 14\r\n\r\n{\"pin\":\"2468\"}");
  auto r = c.read_reply();
  if (!r) return {};
  // A JSON reply without a token also gives an empty string.
  return nlohmann::json::parse(r->body).value("token", "");
}

}  // namespace lumivista::web_admin::test
