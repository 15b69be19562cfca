/*
 * Keeps one web-view process running for as long as the display mode asks for it. The outer loop
 * starts a child, and the inner loop wakes at each check interval to look at the stop token, the
 * freshly loaded settings and the child itself. A changed address or an ended child leads back to
 * a new start; a changed mode or a stop ends the child and returns to the caller.
 */
#include "display/webview_watchdog.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

#include "common/log.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace lumivista::display {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "lumivista::gui::webview_watchdog";

std::vector<std::string> web_view_args(const std::string& address, const WebViewWatchdogOptions& options) {
  std::vector<std::string> program_args = options.program_args ? *options.program_args : own_command_line();
  std::vector<std::string> args{"--url", address};
  // --windowed is the one switch handed on; the display program's other arguments stay behind.
  if (std::find(program_args.begin(), program_args.end(), "--windowed") != program_args.end()) {
    args.push_back("--windowed");
  }
  return args;
}

}  // namespace

std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  // Arguments are separated by zero bytes. "a\0--windowed\0" is 13 bytes: the cuts fall at 1 and
  // 12, start then reaches 13 and the loop ends without an empty last argument. An unreadable file
  // gives an empty list.
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

fs::path WebViewWatchdogOptions::default_exe_dir() {
  auto dir = platform::executable_dir();
  return dir && !dir->empty() ? *dir : fs::path(".");
}

void run_webview_watchdog(const DisplaySettings& settings) { run_webview_watchdog(settings, WebViewWatchdogOptions{}); }

void run_webview_watchdog(const DisplaySettings& settings, const WebViewWatchdogOptions& options) {
  // A given stop token also does the sleeping, in place of the plain sleeper.
  Sleeper& sleeper = options.stop ? *options.stop : *options.sleeper;
  auto stopped = [&] { return options.stop && options.stop->stopped(); };
  auto is_running = options.is_running ? options.is_running
                                       : [](std::string_view name) { return platform::is_running(name); };
  auto kill_by_name = options.kill_by_name
                          ? options.kill_by_name
                          : [](std::string_view name) { (void)platform::kill_by_image_name(name); };

  fs::path path = options.exe_dir / kWebViewImageName;
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    log::error(kLog, "lumivista-webview.exe 없음: {}", path.string());
    log::info(kLog, "WebView 워치독 종료 — display 종료");
    return;
  }
  // A web view left from before is not this loop's child and could not be watched, so it is ended
  // first and given time to go.
  if (is_running(kWebViewImageName)) {
    kill_by_name(kWebViewImageName);
    sleeper.sleep_for(options.waits.after_stale_kill);
  }

  std::string address = settings.webview_url;
  while (!stopped()) {
    log::info(kLog, "WebView 프로세스 시작: {}", address);
    auto started = platform::Child::start(path, web_view_args(address, options));
    if (!started) {
      log::error(kLog, "WebView 실행 실패: {} — 30초 후 재시도", started.error().to_string());
      sleeper.sleep_for(options.waits.after_start_failure);
      continue;
    }
    std::unique_ptr<platform::Child> child = std::move(*started);

    for (;;) {
      sleeper.sleep_for(options.waits.check);
      if (stopped()) break;
      // When no settings come back, the child is left as it is and only its exit is checked.
      if (auto now = options.load_settings()) {
        if (now->display_mode != DisplayMode::WebView) {
          log::info(kLog, "Slideshow 모드 전환 감지 → WebView 종료");
          child->terminate();
          log::info(kLog, "WebView 워치독 종료 — display 종료");
          return;
        }
        // An empty new address is ignored and the current page stays. The new one is stored before
        // the break, so the next start uses it.
        if (!now->webview_url.empty() && now->webview_url != address) {
          log::info(kLog, "WebView URL 변경: {} → {}", address, now->webview_url);
          address = now->webview_url;
          child->terminate();
          sleeper.sleep_for(options.waits.after_url_change);
          break;
        }
      }
      auto ended = child->try_wait();
      // A failed query counts as still running, so it does not cause a restart.
      if (ended && *ended) {
        log::warn(kLog, "WebView 프로세스 종료 감지 → 3초 후 재시작");
        sleeper.sleep_for(options.waits.after_exit);
        break;
      }
    }
    // A stop during the check wait leaves the child alive, so it is ended here before the outer
    // loop finishes.
    if (stopped()) child->terminate();
  }
  log::info(kLog, "WebView 워치독 종료 — display 종료");
}

}  // namespace lumivista::display
