// The administration service's supervision threads: the watchdog that
// starts the printer service and the fetcher again whenever they have ended,
// the display-mode watcher that starts and ends the web-view window as the
// operator switches the display mode, and the opener of the settings page.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/log.hpp"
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

// The web-view window this service started, if any. The display-mode
// watcher starts and ends it; the service's end (a request to end, the
// operator's exit) closes it from another thread, so its end comes before
// the service's.
class WebViewChild {
 public:
  // Starts folder/lumivista-webview.exe in that folder; logs every outcome.
  // A start again after an end says nothing when it starts: once it is seen
  // running, ended() says so. Nothing starts once closed.
  void start(const std::filesystem::path& folder, bool again = false);
  // Ends it and waits for its end; nothing held afterwards.
  void kill();
  // The service's end: kill(), and no start after it.
  void close();
  // True once the child held has ended; it is then let go. A web view that
  // keeps ending (no display, an unusable address) is said to end once
  // while that lasts (again when how it ends changes), and its end once,
  // when one started again is found running on three passes in a row.
  bool ended();
  bool running() const;

 private:
  void kill_held();

  mutable std::mutex mutex_;
  std::unique_ptr<platform::Child> child_;
  bool closed_ = false;
  // The passes that found the child held still running.
  unsigned passes_up_ = 0;
  log::LastingStates ends_;
};

// Ends every web view of our user that runs (left by an earlier run of the
// service, one ended by force, say), says which, and waits up to 2 s for
// their end.
void end_webviews_left_running();

struct DisplayModeOptions {
  LoopOptions loop{kDisplayModeInterval};
  std::chrono::milliseconds restart_delay = kWebViewRestartDelay;
  // An error only for a read that failed for the moment: it tells nothing
  // of the mode, so the window is left as it is until a read succeeds.
  std::function<Result<DisplaySettings>()> load_settings = [] { return DisplaySettings::try_load(); };
  // The window the watcher drives; none gives it one of its own.
  std::shared_ptr<WebViewChild> webview;
  // Called once, before the watcher's first start of a web view.
  std::function<void()> end_webviews_left = end_webviews_left_running;
};

// Starts the web view when the mode is WebView at start; then every 2 s:
// starts again a web view that ended (3 s after its end) while the mode is
// WebView, and, once the reload flag was set, follows a change of the mode.
// Its first start comes after the end of those left from an earlier run.
void watch_display_mode(const std::filesystem::path& exe_folder, const ReloadFlag& reload_flag,
                        const DisplayModeOptions& options = {});

// After 1.5 s, hands the address to the default browser, once.
void open_settings_page(const std::string& address, Sleeper& sleeper = Sleeper::real(),
                        std::chrono::milliseconds delay = kSettingsPageDelay);

}  // namespace lumivista::admin
