// The administration service's supervision threads: the watchdog that
// starts the printer service and the fetcher again whenever they have ended,
// the display-mode watcher that starts and ends the web-view window as the
// operator switches the display mode, and the opener of the settings page.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/shared_flag.hpp"
#include "config/display_settings.hpp"
#include "platform/process.hpp"
#include "server_sync/commands.hpp"
#include "web_admin/watched_process.hpp"

namespace lumivista::admin {

using server_sync::kAdminLog;
inline constexpr std::chrono::milliseconds kWatchdogInterval{30'000};
// While a program is held back by its lock path, the watchdog comes by this
// often, so the program starts soon once someone mends the path.
inline constexpr std::chrono::milliseconds kLockPathRecheck{1'000};
inline constexpr std::chrono::milliseconds kDisplayModeInterval{2'000};
// A web view that ended is started again no sooner than this after its end.
inline constexpr std::chrono::milliseconds kWebViewRestartDelay{3'000};
inline constexpr std::chrono::milliseconds kSettingsPageDelay{1'500};

// One pass over the list: every entry of which no copy runs (none holds the
// program's lock, whoever started it) is started, under its start lock
// (web_admin::start_missing_entries). The first start waits for a starter at
// work elsewhere (the display program, say) and then finds its copy; the
// watchdog passes over it and stops starting once the service is asked to end.
void start_missing_siblings(web_admin::WatchedProcessList& list, bool by_watchdog = false);

struct LoopOptions {
  std::chrono::milliseconds interval{};
  const Clock* clock = &Clock::system();
  Sleeper* sleeper = &Sleeper::real();
  // Tests: asked before every pause; the loop ends once it gives false.
  std::function<bool()> keep_running{};
};

// Every interval (30 s; every second while a program is held back by its
// lock path), start_missing_siblings; it ends once the service is asked to
// end.
void run_process_watchdog(const web_admin::WatchedProcesses& processes, const LoopOptions& options);

// The web-view window this service started, if any.
class WebViewChild {
 public:
  // Starts folder/lumivista-webview.exe in that folder; logs every outcome.
  void start(const std::filesystem::path& folder);
  // Ends it and waits for its end; nothing held afterwards.
  void kill();
  // True once the child held has ended; it is then let go.
  bool ended();
  bool running() const { return child_ != nullptr; }

 private:
  std::unique_ptr<platform::Child> child_;
};

struct DisplayModeOptions {
  LoopOptions loop{kDisplayModeInterval};
  std::chrono::milliseconds restart_delay = kWebViewRestartDelay;
  std::function<DisplaySettings()> load_settings = [] { return DisplaySettings::load(); };
};

// Starts the web view when the mode is WebView at start; then every 2 s:
// starts again a web view that ended (3 s after its end) while the mode is
// WebView, and, once the reload flag was set, follows a change of the mode.
void watch_display_mode(const std::filesystem::path& exe_folder, const ReloadFlag& reload_flag,
                        const DisplayModeOptions& options = {});

// After 1.5 s, hands the address to the default browser, once.
void open_settings_page(const std::string& address, Sleeper& sleeper = Sleeper::real(),
                        std::chrono::milliseconds delay = kSettingsPageDelay);

}  // namespace lumivista::admin
