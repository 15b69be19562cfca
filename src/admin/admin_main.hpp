// lumivista-admin.exe: the web administration without a screen, and the
// server synchronisation. It makes sure that it alone serves the admin port,
// places a shortcut to the settings page, starts the printer service and the
// fetcher and keeps them running, runs device setup or the heartbeat, serves
// the web administration, opens the settings page once and lets the web-view
// window follow the display mode, and then runs until it is ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "config/config.hpp"

namespace lumivista::admin {

// The periods the service works with. Tests shorten them through
// LUMIVISTA_ADMIN_WATCHDOG_MS, LUMIVISTA_ADMIN_HEARTBEAT_MS,
// LUMIVISTA_ADMIN_SETUP_POLL_MS, LUMIVISTA_ADMIN_DISPLAY_MODE_MS (the
// display-mode watcher's pass) and LUMIVISTA_ADMIN_WEBVIEW_RESTART_MS (the
// wait before a web view that ended is started again), whole milliseconds,
// at least 1.
struct AdminTimings {
  std::chrono::milliseconds watchdog{30'000};
  std::chrono::milliseconds heartbeat{300'000};
  std::chrono::milliseconds setup_poll{30'000};
  std::chrono::milliseconds display_mode{2'000};
  std::chrono::milliseconds webview_restart{3'000};

  static AdminTimings from_environment();
};

// "http://localhost:<port>/settings".
std::string settings_page_address(uint16_t port);

// Ends every process of our user that listens on the port, exactly that
// port, and logs which ones.
void kill_port_holder(uint16_t port);

// The internet-shortcut file's text: four CRLF-ended lines.
std::string settings_shortcut_text(const std::string& address, const std::string& icon_file);
// $PUBLIC/Desktop when PUBLIC is set, else $HOME/Desktop.
std::vector<std::filesystem::path> shortcut_folders();
// "LumiVista 설정.url" in each folder, unless one is there already.
void create_settings_shortcut(uint16_t port);

// What a start begins of the server synchronisation, from its read of
// config.toml: the heartbeat for the device id the file holds, else the
// device setup that makes one. Neither when the read kept failing for the
// moment (`read` fails): a setup begun from the fallback would store a new
// id over the one the file holds once the file can be read again.
struct ServerSyncStarts {
  std::function<void(const PushPrintConfig&)> heartbeat;
  std::function<void(const Config&)> device_setup;
};
void start_server_sync(const Result<Config>& read, const ServerSyncStarts& starts);

// The program: returns 0 when the operator declines to end the instance that
// holds the port or another copy holds its lock, 1 when its lock cannot
// serve; otherwise it never returns.
int admin_main();

}  // namespace lumivista::admin
