// Acknowledgements of remote commands: one small record per handled
// instruction, posted once by a task nobody waits for, and the list of the
// five most recently acknowledged command ids that every later heartbeat
// repeats, so a lost acknowledgement still reaches the server.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/http_client.hpp"
#include "server_sync/commands.hpp"

namespace lumivista::server_sync {

inline constexpr std::string_view kCommandsLog = "lumivista::server_sync::commands";

// server_url without its trailing "/"s, then "/api/device/", the device id
// as it is, "/" and the route ("heartbeat", "command/ack").
std::string device_route_url(std::string_view server_url, std::string_view device_id, std::string_view route);

// Milliseconds since 1970 (0 for a clock set before it).
uint64_t unix_millis(const Clock& clock);

// The ids of the most recently acknowledged commands, oldest first.
class RecentAckIds {
 public:
  static constexpr size_t kLimit = 5;

  std::vector<std::string> snapshot() const;
  // Moves (or adds) the id to the end and drops the oldest beyond the limit.
  void record(const std::string& command_id);

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> ids_;
};
using SharedAckIds = std::shared_ptr<RecentAckIds>;

struct AckRequest {
  std::string command_id;
  AckStatus status = AckStatus::Applied;
  std::optional<uint64_t> applied_settings_version;
  std::optional<std::string> details;
  uint64_t ts = 0;

  // Compact JSON: command_id, status, applied_settings_version and details
  // when present, ts.
  std::string to_json() const;
};

struct CommandAck {
  // `new` in the acknowledgement's own vocabulary; reads the clock once.
  static AckRequest make(const std::string& command_id, const CommandOutcome& outcome,
                         const Clock& clock = Clock::system());
};

// Posts the acknowledgement once (30 s limit), logs the outcome and then
// records the id in `recent`, whatever the outcome. Blocks for the exchange:
// callers run it on a task of its own.
void send_command_ack(AckRequest ack, std::string server_url, std::string device_id, const http::Client& client,
                      const SharedAckIds& recent);

}  // namespace lumivista::server_sync
