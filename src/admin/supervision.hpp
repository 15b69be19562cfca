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
inline constexpr std::chrono::milliseconds kDisplayModeInterval{2'000};
// A web view that ended is started again no sooner than this after its end.
inline constexpr std::chrono::milliseconds kWebViewRestartDelay{3'000};
inline constexpr std::chrono::milliseconds kSettingsPageDelay{1'500};

// One pass over the list under its lock: every entry that has no running
// child of ours is started, unless a process of its image name already runs
// under our user (the display program, say, started it): a second printer
// service would share the print queue.
// `running` gives the pids of our user's processes of an image name.
using ProcessLookup = std::function<std::vector<pid_t>(std::string_view image_name)>;
void start_missing_siblings(web_admin::WatchedProcessList& list,
                            const ProcessLookup& running = platform::find_own_processes);

struct LoopOptions {
  std::chrono::milliseconds interval{};
  const Clock* clock = &Clock::system();
  Sleeper* sleeper = &Sleeper::real();
  // Tests: asked before every pause; the loop ends once it gives false.
  std::function<bool()> keep_running{};
};

// Every interval (30 s), start_missing_siblings.
void run_process_watchdog(const web_admin::WatchedProcesses& processes, const LoopOptions& options,
                          const ProcessLookup& running = platform::find_own_processes);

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
