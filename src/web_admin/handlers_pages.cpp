#include "web_admin/handlers.hpp"
#include "web_admin/pages.hpp"

namespace lumivista::web_admin {

namespace {

Reply page(std::string_view file) {
  auto bytes = embedded_page(file);
  // Every page is built in; a missing one is a build fault, not a request's.
  if (!bytes) return Reply::empty(500);
  Reply r;
  r.headers = no_cache_headers();
  r.headers.add("Content-Type", "text/html; charset=utf-8");
  r.body = std::string(*bytes);
  return r;
}

// The kiosk's files carry no-store alone (not the operator pages' header
// set), so a kiosk never runs a copy older than the program serving it.
Reply kiosk_file(std::string_view file, std::string content_type) {
  auto bytes = embedded_page(file);
  if (!bytes) return Reply::empty(500);
  Reply r;
  r.headers.add("Content-Type", std::move(content_type));
  r.headers.add("Cache-Control", "no-store");
  r.body = std::string(*bytes);
  return r;
}

}  // namespace

Headers no_cache_headers() {
  return {{"Cache-Control", "no-cache, no-store, must-revalidate"}, {"Pragma", "no-cache"}, {"Expires", "0"}};
}

Reply login_page(const Request&, const WebAdminState&) { return page("login.html"); }
Reply admin_page(const Request&, const WebAdminState&) { return page("admin.html"); }
Reply admin_printers_page(const Request&, const WebAdminState&) { return page("printers.html"); }
Reply admin_kiosk_page(const Request&, const WebAdminState&) { return page("kiosk_admin.html"); }
Reply admin_help_images_page(const Request&, const WebAdminState&) { return page("help_images.html"); }
Reply settings_page(const Request&, const WebAdminState&) { return page("settings.html"); }

Reply kiosk_page(const Request&, const WebAdminState&) { return kiosk_file("kiosk.html", "text/html; charset=utf-8"); }

Reply kiosk_qr_script(const Request&, const WebAdminState&) {
  return kiosk_file("qrcode.js", "text/javascript; charset=utf-8");
}

}  // namespace lumivista::web_admin
