#include "web_admin/handlers.hpp"
#include "web_admin/pages.hpp"

namespace lumivista::web_admin {

namespace {

Reply page(std::string_view file) {
  auto bytes = embedded_page(file);
  // Every page is built in; a missing one is a build fault, not a request's.
  if (!bytes) return Reply::empty(500);
  return Reply::html(*bytes);
}

}  // namespace

Reply login_page(const Request&, const WebAdminState&) { return page("login.html"); }
Reply admin_page(const Request&, const WebAdminState&) { return page("admin.html"); }
Reply admin_printers_page(const Request&, const WebAdminState&) { return page("printers.html"); }
Reply admin_kiosk_page(const Request&, const WebAdminState&) { return page("kiosk_admin.html"); }
Reply admin_help_images_page(const Request&, const WebAdminState&) { return page("help_images.html"); }
Reply settings_page(const Request&, const WebAdminState&) { return page("settings.html"); }

}  // namespace lumivista::web_admin
