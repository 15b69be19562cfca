// The operator settings as the administration pages read them (the fifteen
// settings a page may show, never a secret: PIN hash, passwords, keys) and
// the save of the twelve a page may change.
#include <optional>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "config/display_settings.hpp"
#include "web_admin/handlers.hpp"
#include "web_admin/request_readers.hpp"

namespace lumivista::web_admin {

Reply settings_save_failure(const Error& error) {
  if (failed_for_the_moment(error)) return Reply::empty(503);
  return Reply::json(200, {{"error", error.to_string()}, {"ok", false}});
}

Reply get_settings(const Request&, const WebAdminState&) {
  // A read short of descriptors or memory is answered as a full budget is:
  // the defaults are not the kiosk's settings.
  const auto loaded = DisplaySettings::try_load();
  if (!loaded) return Reply::empty(503);
  const DisplaySettings& s = *loaded;
  nlohmann::json reply = {
      {"album_code", s.album_code},
      {"device_id", s.device_id},
      {"display_mode", enum_name(s.display_mode)},
      {"display_name", s.display_name},
      {"kiosk_resize_photo", s.kiosk_resize_photo},
      {"layout", enum_name(s.layout)},
      {"location", s.location},
      {"location_id", s.location_id},
      {"mode", enum_name(s.mode)},
      {"print_mode", enum_name(s.print_mode)},
      {"qr_mode", enum_name(s.qr_mode)},
      {"rotation", enum_name(s.rotation)},
      {"slideshow_interval_secs", s.slideshow_interval_secs},
      {"sync_interval_secs", s.sync_interval_secs},
      {"webview_url", s.webview_url},
  };
  return Reply::json(200, reply);
}

}  // namespace lumivista::web_admin

namespace lumivista::web_admin {

namespace {

// A variant by its exact name, among the names the settings file uses: a
// string, or an object whose one member is named after it with the value null.
template <class E>
std::optional<E> variant_value(const JsonValue& v) {
  const std::string* name = nullptr;
  if (v.kind == JsonKind::String) {
    name = &v.string;
  } else if (v.kind == JsonKind::Object && v.members.size() == 1 && v.members[0].second.kind == JsonKind::Null) {
    name = &v.members[0].first;
  }
  if (!name) return std::nullopt;
  const auto names = enum_names<E>();
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// A number written as a non-negative integer.
std::optional<uint64_t> unsigned_value(const JsonValue& v) {
  if (v.kind != JsonKind::Number || v.number.kind != JsonNumber::Kind::Unsigned) return std::nullopt;
  return v.number.u;
}

std::optional<std::string> string_value(const JsonValue& v) {
  if (v.kind != JsonKind::String) return std::nullopt;
  return v.string;
}

std::optional<bool> bool_value(const JsonValue& v) {
  if (v.kind != JsonKind::Bool) return std::nullopt;
  return v.boolean;
}

template <class T, class Read>
void take(const JsonValue& body, std::string_view key, T& field, Read read) {
  if (const JsonValue* v = json_member(body, key)) {
    if (auto value = read(*v)) field = std::move(*value);
  }
}

// The twelve settings a save may change, each only by a value of its kind.
void apply_settings(const JsonValue& body, DisplaySettings& s) {
  take(body, "mode", s.mode, variant_value<KioskMode>);
  take(body, "album_code", s.album_code, string_value);
  take(body, "layout", s.layout, variant_value<PhotoLayout>);
  take(body, "location", s.location, string_value);
  take(body, "rotation", s.rotation, variant_value<ScreenRotation>);
  take(body, "slideshow_interval_secs", s.slideshow_interval_secs, unsigned_value);
  take(body, "qr_mode", s.qr_mode, variant_value<QrMode>);
  take(body, "sync_interval_secs", s.sync_interval_secs, unsigned_value);
  take(body, "print_mode", s.print_mode, variant_value<PrintMode>);
  take(body, "display_mode", s.display_mode, variant_value<DisplayMode>);
  take(body, "webview_url", s.webview_url, string_value);
  take(body, "kiosk_resize_photo", s.kiosk_resize_photo, bool_value);
}

}  // namespace

Reply save_display_settings(const Request& req, const WebAdminState& state) {
  auto saved = DisplaySettings::update([&](DisplaySettings& s) {
    if (req.json) apply_settings(*req.json, s);
  });
  if (!saved) return settings_save_failure(saved.error());
  state.reload_flag->set(true);
  log::info(kWebAdminLog, "웹에서 설정 저장됨");
  return Reply::json(200, {{"ok", true}});
}

}  // namespace lumivista::web_admin
