// In display mode WebView the kiosk shows a web page through the separate
// web-view program instead of its own window. The watchdog keeps that
// program running with the configured address, restarts it when it ends or
// the address changes, and returns when the operator switches back to the
// slideshow, so the display program ends and the launcher starts it again
// with the kiosk window.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/program_names.hpp"
#include "common/clock.hpp"
#include "config/display_settings.hpp"

namespace lumivista::display {

inline constexpr std::string_view kWebViewImageName = program::kWebView;

// This process's command line, argv[0] included.
std::vector<std::string> own_command_line();

struct WebViewWaits {
  std::chrono::milliseconds check{5'000};             // between two checks of a running child
  std::chrono::milliseconds after_exit{3'000};        // child found ended
  std::chrono::milliseconds after_url_change{2'000};  // address changed, child terminated
  std::chrono::milliseconds after_start_failure{30'000};
  std::chrono::milliseconds after_stale_kill{500};    // a web view left from an earlier run
};

struct WebViewWatchdogOptions {
  // Folder holding the web-view executable: the display program's own.
  std::filesystem::path exe_dir = default_exe_dir();
  // The display program's arguments, "--windowed" among them being passed
  // on; none reads this process's own command line at every start.
  std::optional<std::vector<std::string>> program_args;
  WebViewWaits waits;
  Sleeper* sleeper = &Sleeper::real();
  // Once stopped (the display program's pause), the watchdog ends its web
  // view and returns; it is also the watchdog's sleeper then, so a wait ends
  // at once.
  StopToken* stop = nullptr;
  // An error only for a read that failed for the moment: that check is
  // skipped, the web view left as it is.
  std::function<Result<DisplaySettings>()> load_settings = [] { return DisplaySettings::try_load(); };
  // The process table by image name; empty functions use the real one.
  std::function<bool(std::string_view)> is_running;
  std::function<void(std::string_view)> kill_by_name;

  // The running executable's folder, "." when it cannot be determined.
  static std::filesystem::path default_exe_dir();
};

// Returns only when the watchdog ends; the caller then ends the program.
void run_webview_watchdog(const DisplaySettings& settings);
void run_webview_watchdog(const DisplaySettings& settings, const WebViewWatchdogOptions& options);

}  // namespace lumivista::display
