#include "admin/supervision.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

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

namespace {

// The one lasting state of a web view: it keeps ending.
constexpr const char* kEnds = "webview";
// How long the ends of web views left running are waited for.
constexpr std::chrono::milliseconds kLeftWebViewWait{2'000};
// The passes a web view started again must be seen up before it counts as
// running again.
constexpr unsigned kPassesUpToRunAgain = 3;

}  // namespace

void WebViewChild::start(const fs::path& folder, bool again) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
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
  if (!again) log::info(kAdminLog, "[admin] webview 시작 (pid={})", (*child)->pid());
  child_ = std::move(*child);
  passes_up_ = 0;
}

void WebViewChild::kill() {
  std::lock_guard lock(mutex_);
  kill_held();
}

void WebViewChild::close() {
  std::lock_guard lock(mutex_);
  kill_held();
  closed_ = true;
}

void WebViewChild::kill_held() {
  // A window ended on purpose: whatever its ends were, they are over.
  (void)ends_.over(kEnds);
  if (!child_) return;
  child_->terminate();
  (void)child_->wait();
  child_.reset();
}

bool WebViewChild::ended() {
  std::lock_guard lock(mutex_);
  if (!child_) return false;
  auto done = child_->try_wait();
  if (done && !*done) {
    // One seen up once may still be on its way to failing (a loaded machine
    // takes a while to start a window that cannot open): the ends are over
    // only once it has stayed up for a few passes.
    if (++passes_up_ >= kPassesUpToRunAgain && ends_.over(kEnds)) {
      log::info(kAdminLog, "[admin] webview 다시 실행 중 (pid={})", child_->pid());
    }
    return false;
  }
  if (done && child_->exit_status()) {
    const std::string how = web_admin::exit_status_text(*child_->exit_status());
    if (ends_.holds(kEnds, how)) log::info(kAdminLog, "[admin] webview 종료 감지 ({})", how);
  }
  child_.reset();
  return true;
}

bool WebViewChild::running() const {
  std::lock_guard lock(mutex_);
  return child_ != nullptr;
}

void end_webviews_left_running() {
  const std::vector<pid_t> left = platform::find_own_processes(program::kWebView);
  for (pid_t pid : left) {
    if (platform::kill_process(pid)) log::info(kAdminLog, "[admin] 이전 실행에서 남은 webview 종료: PID {}", pid);
  }
  // Gone before the new window opens, unless one cannot be ended.
  const auto give_up = std::chrono::steady_clock::now() + kLeftWebViewWait;
  while (std::any_of(left.begin(), left.end(), platform::process_running) &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void watch_display_mode(const fs::path& exe_folder, const ReloadFlag& reload_flag, const DisplayModeOptions& options) {
  const Clock& clock = options.loop.clock ? *options.loop.clock : Clock::system();
  Sleeper& sleeper = options.loop.sleeper ? *options.loop.sleeper : Sleeper::real();
  auto webview = options.webview ? options.webview : std::make_shared<WebViewChild>();
  // A web view an earlier run left (one ended by force leaves its window)
  // goes before this run shows its own.
  bool left_ended = false;
  auto start = [&](bool again) {
    if (!left_ended && options.end_webviews_left) options.end_webviews_left();
    left_ended = true;
    webview->start(exe_folder, again);
  };
  // Whether the settings could be read; if so, `webview` is what they ask.
  auto read_mode = [&](bool& webview) {
    auto settings = options.load_settings();
    if (settings) webview = settings->display_mode == DisplayMode::WebView;
    return settings.has_value();
  };
  bool webview_mode = false;
  // The settings are read again at every pass until a read succeeds.
  bool read_again = !read_mode(webview_mode);
  if (webview_mode) start(false);
  // When the web view last ended by itself, while it is to be started again.
  std::optional<std::chrono::steady_clock::time_point> ended_at;

  while (!options.loop.keep_running || options.loop.keep_running()) {
    sleeper.sleep_for(options.loop.interval);
    if (webview_mode) {
      // The window may close or fail; the kiosk must show it again.
      if (webview->ended()) ended_at = clock.steady();
      if (ended_at && clock.steady() - *ended_at >= options.restart_delay) {
        ended_at.reset();
        start(true);
      }
    }
    if (reload_flag && reload_flag->take()) read_again = true;
    if (!read_again) continue;
    bool wanted = webview_mode;
    if (!read_mode(wanted)) continue;
    read_again = false;
    if (wanted == webview_mode) continue;
    webview->kill();
    ended_at.reset();
    if (wanted) {
      log::info(kAdminLog, "[admin] display_mode=WebView → webview 시작");
      start(false);
    } else {
      log::info(kAdminLog, "[admin] display_mode=Slideshow → webview 종료");
    }
    webview_mode = wanted;
  }
  webview->kill();
}

void open_settings_page(const std::string& address, Sleeper& sleeper, std::chrono::milliseconds delay) {
  sleeper.sleep_for(delay);
  (void)platform::open_in_default_browser(address);
}

}  // namespace lumivista::admin
