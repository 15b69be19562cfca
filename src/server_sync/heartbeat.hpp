// The heartbeat: every 300 s the administration service reports the time,
// its version, the recently acknowledged command ids and the installed
// printers to the push-print server, and carries out the remote commands of
// the reply (every "restart" last), acknowledging each one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/http_client.hpp"
#include "config/config.hpp"
#include "lumivista/version.hpp"
#include "server_sync/acks.hpp"
#include "server_sync/commands.hpp"

namespace lumivista::server_sync {

inline constexpr std::string_view kHeartbeatLog = "lumivista::server_sync::heartbeat";
inline constexpr std::chrono::milliseconds kHeartbeatPeriod{300'000};
inline constexpr std::string_view kServiceVersion = kProjectVersion;

struct HeartbeatConfig {
  std::string server_url;
  std::string device_id;
  std::string version{kServiceVersion};
};

struct HeartbeatRequest {
  uint64_t ts = 0;
  std::string version;
  std::vector<std::string> acked_command_ids;
  std::vector<std::string> available_printers;

  // Compact JSON; an empty list's key is left out.
  std::string to_json() const;
  // The field-by-field form of the debug line.
  std::string debug_text() const;
};

struct HeartbeatResponse {
  bool success = false;
  std::optional<std::string> server_time;
  std::optional<uint64_t> settings_version;
  std::vector<Instruction> instructions;

  // The strict reading of a reply body.
  static Result<HeartbeatResponse> parse(std::string_view body);
};

// A periodic timer whose first tick comes at once and whose missed ticks are
// skipped: after an overrun the next tick comes at once, and the ones after
// it fall back onto the grid of the first tick.
class Ticker {
 public:
  Ticker(std::chrono::milliseconds period, const Clock& clock, Sleeper& sleeper);
  // Waits for the next tick; gives its time on the monotonic clock.
  std::chrono::steady_clock::time_point tick();

 private:
  std::chrono::milliseconds period_;
  const Clock& clock_;
  Sleeper& sleeper_;
  std::optional<std::chrono::steady_clock::time_point> next_;
};

// "300s", "1.5s", "200ms": a period as the loop's first line shows it.
std::string duration_text(std::chrono::milliseconds d);

inline constexpr std::chrono::milliseconds kHeartbeatExchangeLimit{30'000};

// One heartbeat exchange, within `limit`. `printers` lists the installed
// printers; a list that could not be had is left out, as an empty one is.
Result<HeartbeatResponse> send_heartbeat(const http::Client& client, const HeartbeatConfig& config,
                                         const RecentAckIds& recent,
                                         const std::function<Result<std::vector<std::string>>()>& printers,
                                         const Clock& clock = Clock::system(),
                                         std::chrono::milliseconds limit = kHeartbeatExchangeLimit);

// What the loop does with a reply.
class HeartbeatHandler {
 public:
  virtual ~HeartbeatHandler() = default;
  virtual void handle_instruction(const Instruction& instruction) = 0;
  virtual void on_settings_version_changed(uint64_t version) = 0;
};

// How an acknowledgement task is started: on a detached thread of its own
// unless a test runs it in place.
using TaskSpawner = std::function<void(std::function<void()>)>;
void spawn_detached_task(std::function<void()> task);

class AdminHeartbeatHandler : public HeartbeatHandler {
 public:
  AdminHeartbeatHandler(std::string server_url, std::string device_id,
                        std::shared_ptr<const CommandHandler> commands, http::Client client, SharedAckIds recent,
                        TaskSpawner spawn = spawn_detached_task, const Clock& clock = Clock::system());

  void handle_instruction(const Instruction& instruction) override;
  void on_settings_version_changed(uint64_t version) override;

 private:
  std::string server_url_;
  std::string device_id_;
  std::shared_ptr<const CommandHandler> commands_;
  http::Client client_;
  SharedAckIds recent_;
  TaskSpawner spawn_;
  const Clock& clock_;
};

struct HeartbeatOptions {
  std::chrono::milliseconds period = kHeartbeatPeriod;
  std::chrono::milliseconds exchange_limit = kHeartbeatExchangeLimit;
  // How the remote set_printer reaches the printer store.
  AdminCommandHandler::PrinterSelector select_printer;
  // installed_printer_names when empty.
  std::function<Result<std::vector<std::string>>()> list_printers;
  TaskSpawner spawn = spawn_detached_task;
  const Clock* clock = &Clock::system();
  Sleeper* sleeper = &Sleeper::real();
  // Tests: asked before every tick; the loop ends once it gives false.
  std::function<bool()> keep_running;
};

// Never returns unless `options.keep_running` ends it.
void run_heartbeat_loop(const http::Client& client, const HeartbeatConfig& config, const SharedAckIds& recent,
                        HeartbeatHandler& handler, const HeartbeatOptions& options);

// The thread's body: the client, the ack list, the command handler, the loop.
void run_heartbeat_thread(HeartbeatConfig config, HeartbeatOptions options);

// Starts the heartbeat thread for these push-print settings, unless the
// device id is empty (then it logs why and starts nothing). True when started.
bool start_heartbeat_thread(const PushPrintConfig& push, HeartbeatOptions options);

}  // namespace lumivista::server_sync
