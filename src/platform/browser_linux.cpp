/*
 * Passes the address to xdg-open as one argument; ok means the program started, not that a page
 * opened.
 */
#include "platform/browser.hpp"

#include "platform/process.hpp"

namespace lumivista::platform {

Status open_in_default_browser(std::string_view url) {
  Command cmd("xdg-open");
  cmd.arg(std::string(url));
  cmd.no_window = true;
  auto pid = spawn_detached(cmd);
  if (!pid) return pid.error();
  return ok();
}

}  // namespace lumivista::platform
