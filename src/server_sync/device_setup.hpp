// Device setup with approval: a kiosk without a push-print device id makes
// one, saves it in config.toml, announces it to the central server, waits
// (polling) until an administrator approves it and assigns a store, saves
// the store's location and then starts the heartbeat.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/http_client.hpp"
#include "common/siphash.hpp"
#include "config/config.hpp"

namespace lumivista::server_sync {

inline constexpr std::string_view kDeviceSetupLog = "lumivista::server_sync::device_setup";

// "LV", the 64-bit SipHash-1-3 of the time (100 ns steps since 1601, 64-bit
// little-endian) and the process id (32-bit little-endian) as 16 hex digits,
// then 8 hex digits derived from its low half.
std::string make_device_id(uint64_t filetime, uint32_t process_id, const SipKey& key);
// The same from the system clock and this process, under a key of 128 bits
// from the system's random source: the id is the kiosk's credential toward
// the push-print server and must not follow from the start time.
std::string generate_device_id();

struct SetupData {
  std::string location;
  std::optional<std::string> location_id;
  std::optional<std::string> display_name;
};

struct SetupPollResponse {
  std::string status;
  std::optional<SetupData> setup;

  static Result<SetupPollResponse> parse(std::string_view body);
};

// `api_base` is the central server's base address followed by "/api".
Status send_setup_request(const http::Client& client, std::string_view api_base, std::string_view device_id);
Result<SetupPollResponse> poll_setup_once(const http::Client& client, std::string_view api_base,
                                          std::string_view device_id);

struct DeviceSetupOptions {
  std::filesystem::path config_path = "config.toml";
  std::string api_base;
  std::chrono::milliseconds poll_interval{30'000};
  std::chrono::milliseconds approval_limit{std::chrono::hours(24)};
  // A failed setup request is tried again after a pause that starts at
  // retry_first and doubles up to retry_max, for request_window after the
  // first attempt.
  std::chrono::milliseconds retry_first{30'000};
  std::chrono::milliseconds retry_max{600'000};
  std::chrono::milliseconds request_window{std::chrono::hours(24)};
  const Clock* clock = &Clock::system();
  Sleeper* sleeper = &Sleeper::real();
  std::function<std::string()> new_device_id = generate_device_id;
  // Called once after approval with the [push_print] record as saved.
  std::function<void(const PushPrintConfig&)> start_heartbeat;
};

// The setup request (tried again as above), then a poll every
// poll_interval until approval or approval_limit after the request.
Result<SetupData> wait_for_setup_approval(const http::Client& client, std::string_view device_id,
                                          const DeviceSetupOptions& options);

// The whole run; every failure is logged.
void run_device_setup(const DeviceSetupOptions& options);
// The device-setup thread's body.
void run_device_setup_thread(DeviceSetupOptions options);

}  // namespace lumivista::server_sync
