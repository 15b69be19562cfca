#include "admin/supervision.hpp"

#include <algorithm>
#include <system_error>

#include "common/log.hpp"
#include "common/program_names.hpp"
#include "platform/browser.hpp"

namespace lumivista::admin {

namespace fs = std::filesystem;

void start_missing_siblings(web_admin::WatchedProcessList& list, bool by_watchdog) {
  web_admin::start_missing_entries(list, by_watchdog);
}

namespace {

bool one_held_back(web_admin::WatchedProcessList& list) {
  std::lock_guard lock(list.mutex);
  return std::any_of(list.items.begin(), list.items.end(), [](const auto& e) { return !e.refused().empty(); });
}

}  // namespace

void run_process_watchdog(const web_admin::WatchedProcesses& processes, const LoopOptions& options) {
  Sleeper& sleeper = options.sleeper ? *options.sleeper : Sleeper::real();
  bool held_back = one_held_back(*processes);
  while (!options.keep_running || options.keep_running()) {
    sleeper.sleep_for(held_back ? std::min(options.interval, kLockPathRecheck) : options.interval);
    {
      std::lock_guard lock(processes->mutex);
      if (processes->phase != web_admin::WatchedProcessList::Phase::Supervising) return;
    }
    start_missing_siblings(*processes, true);
    held_back = one_held_back(*processes);
  }
}

void WebViewChild::start(const fs::path& folder) {
  fs::path program = folder / program::kWebView;
  std::error_code ec;
  if (!fs::exists(program, ec)) {
    log::warn(kAdminLog, "[admin] lumivista-webview.exe 없음: {}", program.string());
    return;
  }
  platform::Command cmd(program.string());
  cmd.working_dir = folder;
  auto child = platform::Child::start(cmd);
  if (!child) {
    log::warn(kAdminLog, "[admin] webview 시작 실패: {}", child.error().to_string());
    return;
  }
  log::info(kAdminLog, "[admin] webview 시작 (pid={})", (*child)->pid());
  child_ = std::move(*child);
}

void WebViewChild::kill() {
  if (!child_) return;
  child_->terminate();
  (void)child_->wait();
  child_.reset();
}

bool WebViewChild::ended() {
  if (!child_) return false;
  auto done = child_->try_wait();
  if (done && !*done) return false;
  if (done && child_->exit_status()) {
    log::info(kAdminLog, "[admin] webview 종료 감지 ({})", web_admin::exit_status_text(*child_->exit_status()));
  }
  child_.reset();
  return true;
}

void watch_display_mode(const fs::path& exe_folder, const ReloadFlag& reload_flag, const DisplayModeOptions& options) {
  const Clock& clock = options.loop.clock ? *options.loop.clock : Clock::system();
  Sleeper& sleeper = options.loop.sleeper ? *options.loop.sleeper : Sleeper::real();
  WebViewChild webview;
  bool webview_mode = options.load_settings().display_mode == DisplayMode::WebView;
  if (webview_mode) webview.start(exe_folder);
  // When the web view last ended by itself, while it is to be started again.
  std::optional<std::chrono::steady_clock::time_point> ended_at;

  while (!options.loop.keep_running || options.loop.keep_running()) {
    sleeper.sleep_for(options.loop.interval);
    if (webview_mode) {
      // The window may close or fail; the kiosk must show it again.
      if (webview.ended()) ended_at = clock.steady();
      if (ended_at && clock.steady() - *ended_at >= options.restart_delay) {
        ended_at.reset();
        webview.start(exe_folder);
      }
    }
    if (!reload_flag || !reload_flag->take()) continue;
    bool wanted = options.load_settings().display_mode == DisplayMode::WebView;
    if (wanted == webview_mode) continue;
    webview.kill();
    ended_at.reset();
    if (wanted) {
      log::info(kAdminLog, "[admin] display_mode=WebView → webview 시작");
      webview.start(exe_folder);
    } else {
      log::info(kAdminLog, "[admin] display_mode=Slideshow → webview 종료");
    }
    webview_mode = wanted;
  }
  webview.kill();
}

void open_settings_page(const std::string& address, Sleeper& sleeper, std::chrono::milliseconds delay) {
  sleeper.sleep_for(delay);
  (void)platform::open_in_default_browser(address);
}

}  // namespace lumivista::admin
