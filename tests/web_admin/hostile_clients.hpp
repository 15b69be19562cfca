// What the attacks on the real server share. The attacks come from clients
// on the venue's network that try to take it down, a file for each budget
// of the server they aim at, named after the budget's unit test in
// tests/http_server (hostile_clients_body_budget_test.cpp beside
// body_budget_test.cpp, and so on for head_budget, admission and the
// stream and handler places), and one for the runs on a small machine.
// Through all of them the start page and the login from another address
// are answered within a second, and the server's memory stays within
// 64 MiB of its idle level. Other clients' addresses are other loopback
// addresses (127.0.0.2 and up); 127.0.0.1, the machine's own, is not
// capped per address.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/resident_memory.hpp"
#include "support/server_sockets.hpp"
#include "support/temp_dir.hpp"
#include "web_admin/running_server.hpp"

namespace lumivista::web_admin::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kProbeAddress = "127.0.0.9";
inline constexpr size_t kMemoryAllowance = 64u << 20;
// A sanitizer's shadow memory and freed-block quarantine grow with every
// allocation: there the bound is left out and the other checks stay.
void expect_within_allowance(size_t growth);
inline const std::string kAuthHead = "POST /api/auth HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";

using lumivista::test::open_from;
using lumivista::test::queued_towards;
using lumivista::test::rss_bytes;

// The process's resident memory, sampled until the watch ends: its peak
// above the level when the watch began.
class MemoryWatch {
 public:
  MemoryWatch();
  ~MemoryWatch() { stop(); }
  size_t growth();
  size_t idle() const { return idle_; }

 private:
  void stop();
  size_t idle_;
  std::atomic<size_t> peak_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// From another address, over and over while it runs: the start page and a
// login, each on a new connection; the slowest answer is kept.
class Probe {
 public:
  explicit Probe(int port);
  ~Probe() { finish(); }
  // Ends probing; the slowest answer (5 s for none at all).
  std::chrono::milliseconds finish();
  int answered() const { return answered_; }

 private:
  void once(const std::string& request);

  int port_;
  std::atomic<bool> done_{false};
  std::chrono::milliseconds slowest_{0};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// A client that reads slowly, or not at all.
int connect_with_small_window(int port, const char* from);

// `count` clients spread over `addresses` loopback addresses from 127.0.0.10.
std::string client_address(size_t i, size_t addresses);

// Connections from one address that each announce a body (a login's, by
// default) and send only its first `sent` bytes, held open (reopened when
// dropped) by a thread of their own until the holder goes.
class BodyHolders {
 public:
  BodyHolders(int port, const char* from, size_t count, size_t length, size_t sent, const std::string& head = kAuthHead);
  ~BodyHolders();
  // Whether every connection has sent all it will, or all the server took.
  bool settled() const { return settled_; }
  int reopened() const { return reopened_; }

 private:
  struct Conn {
    int fd = -1;
    size_t sent = 0;
  };
  void run();

  int port_;
  const char* from_;
  std::string request_;
  std::vector<Conn> conns_;
  std::atomic<bool> done_{false};
  std::atomic<bool> settled_{false};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

// The floods at the real caps need thousands of descriptors at both ends
// of each connection in this one process.
inline constexpr uint64_t kDescriptorsForFloods = 10'000;
std::string too_few_descriptors(uint64_t limit);

// Whether the process's memory came back within `slack` of `idle`.
bool memory_given_back(size_t idle, size_t slack, std::chrono::milliseconds within);

// A flood of thousands of connections at both ends in this one process,
// for what the server's memory holds while it lasts: none under a
// sanitizer, where memory is not what the program takes.
std::optional<std::string> cannot_flood_for_memory();

class HostileClients : public ::testing::Test {
 protected:
  // An album file of `size` bytes (sparse), for replies bigger than any
  // socket holds.
  static void album_file(const std::string& name, uintmax_t size);

  // A login token for the PIN 2468 (set before), asked for from `from`;
  // empty when the login fails.
  static std::string operator_token(int port, const char* from);

  lumivista::test::TempDir root{"lv-hostile"};
  lumivista::test::ScopedEnv program_data{"ProgramData", (root / "pd").c_str()};
  lumivista::test::ScopedEnv tmpdir{"TMPDIR", (root / "tmp").c_str()};
  bool made_tmp = fs::create_directories(root / "tmp");
};

struct Crowd {
  size_t clients;
  size_t addresses;
};
inline constexpr Crowd kCrowds[] = {{40, 1}, {40, 4}, {200, 1}, {200, 4}};

}  // namespace lumivista::web_admin::test
