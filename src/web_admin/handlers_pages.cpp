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

}  // namespace lumivista::web_admin
