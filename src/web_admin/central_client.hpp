// The central server as the web administration reaches it: store setup and
// its approval, the public stores, and the kiosk's session results. Every
// request has the time-out its caller relies on; only the JSON body of an
// answer counts, never its status, and the callers decide what it means.
// Outside text (device ids, store codes) goes into the address encoded.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/http_client.hpp"
#include "config/config.hpp"
#include "lumivista/version.hpp"

namespace lumivista::web_admin {

// The version the device reports with its store setup and its status.
inline constexpr std::string_view kVersionText = kProjectVersion;
inline constexpr std::string_view kDeviceModel = "Windows";

// A finished kiosk session, as its style job reports it.
struct KioskSessionReport {
  std::string device_id;
  std::string image_url;
  std::string location;
  std::string session_id;
  std::string style_id;
  std::string style_name;
};

struct CentralClient {
  // Scheme and host, no trailing "/".
  std::string base_url = CentralConfig::default_base_url();
  http::Millis setup_timeout{10'000};
  http::Millis setup_status_timeout{5'000};
  http::Millis stores_timeout{10'000};
  http::Millis session_timeout{5'000};

  // POST /api/device/setup with the device id, its location and the device
  // information (location, model, version).
  Result<nlohmann::json> request_setup(std::string_view device_id, std::string_view location) const;
  // GET /api/device/setup?device_id=<id>
  Result<nlohmann::json> setup_status(std::string_view device_id) const;
  // GET /api/public/stores
  Result<nlohmann::json> public_stores() const;
  // GET /api/public/stores?<key>=<value>, the key "location" or "location_id".
  Result<nlohmann::json> store(std::string_view key, std::string_view value) const;
  // POST /api/kiosk/session over the given (shared) client; the answer is not
  // looked at, so only a failure to send is returned.
  Status report_session(const http::Client& client, const KioskSessionReport& report) const;

  std::string url(std::string_view path) const;
};

}  // namespace lumivista::web_admin
