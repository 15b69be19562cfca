// The push-print store code in config.toml and its report to the push-print
// server, and the kiosk's store assignment at the central server.
#include <nlohmann/json.hpp>

#include "common/http_client.hpp"
#include "common/json_value.hpp"
#include "common/json_write.hpp"
#include "common/log.hpp"
#include "common/url.hpp"
#include "config/config.hpp"
#include "config/display_settings.hpp"
#include "web_admin/handlers.hpp"
#include "web_admin/peers.hpp"
#include "web_admin/request_readers.hpp"

namespace lumivista::web_admin {

namespace {

constexpr std::string_view kConfigName = "config.toml";
// The store code sent when the settings hold none.
constexpr std::string_view kDefaultStoreCode = "brightcube";

// PUT <server_url>/api/device/<id>/location; true when a 2xx came back.
bool report_location(const PushPrintConfig& push, const std::string& location, http::Millis timeout) {
  std::string base = push.server_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The id goes in as one path segment, so it cannot change the target.
  std::string address = base + "/api/device/" + url::encode_path_segment(push.device_id) + "/location";
  auto answer = http::Client::with_timeout(timeout).put_json(address, json_write::compact(nlohmann::json{{"location", location}}));
  if (!answer) {
    log::warn(kWebAdminLog, "운영자: location 서버 동기화 실패 — {}", answer.error().to_string());
    return false;
  }
  if (!answer->is_success()) {
    log::warn(kWebAdminLog, "운영자: location 서버 동기화 실패 — HTTP {}", answer->status_line());
    return false;
  }
  log::info(kWebAdminLog, "운영자: location 서버 동기화 완료 — {}", address);
  return true;
}

}  // namespace

Reply save_push_config(const Request& req, const WebAdminState& state) {
  std::optional<std::string> location = req.json ? json_string(*req.json, "location") : std::nullopt;
  // The whole file is rewritten from what was read, under its lock; a file
  // that cannot be read is never replaced by the fallback.
  auto saved = Config::update(std::string(kConfigName), [&](Config& c) {
    if (!c.push_print) c.push_print = PushPrintConfig{};
    if (location) c.push_print->location = *location;
  });
  if (!saved) {
    // Not read, locked or written for want of descriptors or memory: the
    // file is as it was, and the page may try again.
    if (failed_for_the_moment(saved.error().error)) return Reply::empty(503);
    if (saved.error().unreadable) {
      return Reply::json(200, {{"error", "config.toml 을 읽을 수 없어 저장하지 않았습니다: " + saved.error().error.full()},
                               {"ok", false}});
    }
    return Reply::json(200, {{"error", saved.error().error.to_string()}, {"ok", false}});
  }
  log::info(kWebAdminLog, "운영자: FCM location 저장됨");
  const PushPrintConfig& push = *saved->push_print;
  bool synced = location && !push.device_id.empty() && !push.server_url.empty() &&
                report_location(push, *location, state.peers->push_report_timeout);
  return Reply::json(200, {{"ok", true}, {"server_synced", synced}});
}

Reply get_push_config(const Request&, const WebAdminState&) {
  // Not the fallback's empty fields for a file that could not be read now:
  // a page would take them as loaded and save them.
  auto loaded = Config::try_load(std::string(kConfigName));
  if (!loaded) return Reply::empty(503);
  const Config& config = *loaded;
  PushPrintConfig push;
  if (config.push_print) {
    push = *config.push_print;
  } else {
    push.server_url.clear();
    push.location.clear();
  }
  return Reply::json(200, {{"device_id", push.device_id}, {"location", push.location}, {"server_url", push.server_url}});
}

Reply request_store_setup(const Request&, const WebAdminState& state) {
  DisplaySettings settings;
  {
    auto edit = DisplaySettings::edit();
    // An id that was not stored is never sent: the status poll reads the
    // file, and the next tap would make another.
    if (auto stored = DisplaySettings::ensure_device_id(edit); !stored) {
      // Settings that could not be read (or locked) for the moment have no
      // id, and the one made for them is not stored: 503.
      return settings_save_failure(stored.error());
    }
    settings = std::move(edit.settings);
  }
  std::string location = settings.location.empty() ? std::string(kDefaultStoreCode) : settings.location;
  auto answer = state.peers->central.request_setup(settings.device_id, location);
  if (!answer) return Reply::json(200, {{"error", answer.error().to_string()}, {"ok", false}});
  if (json_value::is_true(*answer, "success")) {
    log::info(kWebAdminLog, "매장 배정 요청 전송: device_id={}", settings.device_id);
    return Reply::json(200, {{"device_id", settings.device_id}, {"ok", true}});
  }
  return Reply::json(200, {{"error", json_value::text(*answer, "error").value_or("알 수 없는 오류")}, {"ok", false}});
}

Reply poll_setup_status(const Request&, const WebAdminState& state) {
  // Settings that could not be read now have no device id to ask about,
  // which is not "no_device_id".
  const auto loaded = DisplaySettings::try_load();
  if (!loaded) return Reply::empty(503);
  const std::string& device_id = loaded->device_id;
  if (device_id.empty()) return Reply::json(200, {{"ok", false}, {"status", "no_device_id"}});
  auto answer = state.peers->central.setup_status(device_id);
  if (!answer) return Reply::json(200, {{"error", answer.error().to_string()}, {"ok", false}});
  const nlohmann::json pending = {{"ok", true}, {"status", "pending"}};
  if (!json_value::is_true(*answer, "success")) return Reply::json(200, pending);
  const nlohmann::json* setup = json_value::member(*answer, "setup");
  if (!setup || !setup->is_object()) return Reply::json(200, pending);
  auto location_id = json_value::text(*setup, "location_id");
  auto location = json_value::text(*setup, "location");
  if (!location_id || !location) return Reply::json(200, pending);
  std::string display_name = json_value::text(*setup, "display_name").value_or("");

  // Loaded again after the wait, under the lock, so a change saved by
  // another writer meanwhile stays. "configured" only once it is stored:
  // the album handlers read the store from the file.
  auto saved = DisplaySettings::update([&](DisplaySettings& s) {
    s.location_id = *location_id;
    s.location = *location;
    s.display_name = display_name;
  });
  if (!saved) return settings_save_failure(saved.error());
  log::info(kWebAdminLog, "매장 배정 완료: {} ({})", *location, *location_id);
  return Reply::json(200, {{"display_name", display_name},
                           {"location", *location},
                           {"location_id", *location_id},
                           {"ok", true},
                           {"status", "configured"}});
}

Reply list_public_stores(const Request&, const WebAdminState& state) {
  nlohmann::json stores = nlohmann::json::array();
  auto answer = state.peers->central.public_stores();
  const nlohmann::json* list = answer ? json_value::array(*answer, "stores") : nullptr;
  if (list) {
    for (const auto& element : *list) {
      std::string code = json_value::text(element, "location").value_or("");
      if (code.empty()) continue;
      std::string name = json_value::text(element, "display_name").value_or("");
      if (name.empty()) name = code;
      uint64_t count = 0;
      if (const nlohmann::json* n = json_value::member(element, "item_count"); n && n->is_number_unsigned()) {
        count = n->get<uint64_t>();
      }
      stores.push_back({{"item_count", count}, {"location", code}, {"name", name}});
    }
  }
  return Reply::json(200, {{"stores", stores}});
}

}  // namespace lumivista::web_admin
