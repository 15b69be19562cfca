/*
 * Sends a single POST that tells the push-registration service which device this is and where it
 * stands. The settings come first: when they hold no device id, one is created and stored, and a
 * failed store ends the run before any request is made. The function returns nothing, so the
 * outcome shows only in the log.
 */
#include "server_sync/device_registration.hpp"

#include "common/http_client.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "config/display_settings.hpp"
#include "config/push_registration.hpp"

namespace lumivista::server_sync {

namespace {
constexpr std::string_view kLog = "lumivista::gui::web_admin";
}

std::string DeviceRegistrationOptions::default_push_registration_base_url() {
  return PushPrintConfig::default_server_url() + "/api";
}

void register_device_with_push_service() { register_device_with_push_service(DeviceRegistrationOptions{}); }

void register_device_with_push_service(const DeviceRegistrationOptions& options) {
  DisplaySettings settings = DisplaySettings::load();
  if (settings.device_id.empty()) {
    auto edit = DisplaySettings::edit();
    // Only a stored id is registered: the next start would make another.
    if (auto stored = DisplaySettings::ensure_device_id(edit); !stored) {
      log::warn(kLog, "디바이스 서버 등록 안 함: device_id 저장 실패 — {}", stored.error().to_string());
      return;
    }
    // The edited settings replace the copy loaded above, so the request carries the id that was
    // just stored.
    settings = std::move(edit.settings);
  }
  std::string location = settings.location.empty() ? std::string(kDefaultDeviceLocation) : settings.location;
  const std::string& device_id = settings.device_id;

  http::Client client = http::Client::with_timeout(options.timeout);

  auto response = client.post_json(device_registration_url(options.base_url),
                                   device_registration_body(device_id, location));
  if (!response) {
    log::warn(kLog, "디바이스 서버 등록 실패: {}", response.error().to_string());
    return;
  }
  // The status is only logged, not judged: this line is written for whatever status the reply
  // carries.
  log::info(kLog, "디바이스 서버 등록: device={}, location={}, status={}", device_id, location,
            response->status_line());
}

}  // namespace lumivista::server_sync
