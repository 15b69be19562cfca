// The operator settings as the administration pages read them: the fifteen
// settings a page may show, never a secret (PIN hash, passwords, keys).
#include <nlohmann/json.hpp>

#include "config/display_settings.hpp"
#include "web_admin/handlers.hpp"

namespace lumivista::web_admin {

Reply get_settings(const Request&, const WebAdminState&) {
  const DisplaySettings s = DisplaySettings::load();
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
