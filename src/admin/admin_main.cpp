#include "admin/admin_main.hpp"

#include <system_error>
#include <thread>

#include "admin/remote_printer.hpp"
#include "admin/supervision.hpp"
#include "common/atomic_file.hpp"
#include "common/clock.hpp"
#include "common/detached_thread.hpp"
#include "common/log.hpp"
#include "common/program_end.hpp"
#include "common/program_names.hpp"
#include "common/shared_flag.hpp"
#include "config/config.hpp"
#include "platform/env.hpp"
#include "platform/port_holder.hpp"
#include "platform/process.hpp"
#include "platform/program_lock.hpp"
#include "platform/prompt.hpp"
#include "platform/signals.hpp"
#include "server_sync/device_registration.hpp"
#include "server_sync/device_setup.hpp"
#include "server_sync/heartbeat.hpp"
#include "web_admin/server.hpp"
#include "web_admin/system_actions.hpp"

namespace lumivista::admin {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kShortcutName = "LumiVista 설정.url";

}  // namespace

AdminTimings AdminTimings::from_environment() {
  AdminTimings t;
  if (auto v = platform::env_millis("LUMIVISTA_ADMIN_WATCHDOG_MS")) t.watchdog = *v;
  if (auto v = platform::env_millis("LUMIVISTA_ADMIN_HEARTBEAT_MS")) t.heartbeat = *v;
  if (auto v = platform::env_millis("LUMIVISTA_ADMIN_SETUP_POLL_MS")) t.setup_poll = *v;
  if (auto v = platform::env_millis("LUMIVISTA_ADMIN_DISPLAY_MODE_MS")) t.display_mode = *v;
  if (auto v = platform::env_millis("LUMIVISTA_ADMIN_WEBVIEW_RESTART_MS")) t.webview_restart = *v;
  return t;
}

std::string settings_page_address(uint16_t port) { return fmt::format("http://localhost:{}/settings", port); }

void kill_port_holder(uint16_t port) {
  auto killed = platform::kill_port_listeners(port);
  if (!killed) return;
  std::string output;
  for (pid_t pid : *killed) output += fmt::format("{}PID {} 종료", output.empty() ? "" : ", ", pid);
  log::info(kAdminLog, "[admin] 포트 {} 프로세스 종료: {}", port, output);
}

std::string settings_shortcut_text(const std::string& address, const std::string& icon_file) {
  return fmt::format("[InternetShortcut]\r\nURL={}\r\nIconFile={}\r\nIconIndex=0\r\n", address, icon_file);
}

std::vector<fs::path> shortcut_folders() {
  if (auto pub = platform::env_text("PUBLIC")) return {fs::path(*pub) / "Desktop"};
  if (auto home = platform::env_text("HOME")) return {fs::path(*home) / "Desktop"};
  return {};
}

void create_settings_shortcut(uint16_t port) {
  auto exe = platform::executable_path();
  std::string text = settings_shortcut_text(settings_page_address(port), exe ? exe->string() : std::string());
  for (const auto& folder : shortcut_folders()) {
    fs::path file = folder / kShortcutName;
    std::error_code ec;
    // One the operator placed, or an earlier run, is kept as it is.
    if (fs::exists(fs::symlink_status(file, ec))) continue;
    if (auto written = atomic_file::write(file, text); !written) {
      log::warn(kAdminLog, "단축아이콘 생성 실패 ({}): {}", file.string(), written.error().to_string());
      continue;
    }
    log::info(kAdminLog, "단축아이콘 생성: {}", file.string());
  }
}

namespace {

// Our own lock, taken before the single-instance check: a copy that finds it
// held ends, unless the operator chose to end the one holding the port (and
// with it, normally, the one holding the lock). A lock that cannot serve is
// said, and the service does not run.
enum class OwnLock { Held, HeldElsewhere, CannotServe };

OwnLock take_own_lock() {
  auto held = platform::hold_program_lock(program::kAdmin);
  if (!held) {
    platform::say_program_lock_cannot_serve(kAdminLog, held.error());
    return OwnLock::CannotServe;
  }
  return *held ? OwnLock::HeldElsewhere : OwnLock::Held;
}

// After OK: the copy still holding our lock (one that did not serve the
// port) is ended too, as the operator asked, and the lock taken.
bool take_own_lock_after_ending_holder() {
  {
    // Looked at again right before the kill, under the start lock.
    auto start = platform::ProgramStart::take(program::kAdmin);
    if (auto holder = start.holder(); holder && start.signal_holder(*holder, platform::HolderSignal::Kill)) {
      log::info(kAdminLog, "[admin] 실행 중인 이전 프로세스 종료: PID {}", *holder);
      platform::wait_until_program_lock_free(program::kAdmin, *holder, 5s);
    }
  }
  return platform::hold_program_lock_or_say_why(program::kAdmin, kAdminLog) == platform::OwnLock::Held;
}

}  // namespace

void start_server_sync(const Result<Config>& read, const ServerSyncStarts& starts) {
  if (!read) {
    log::warn(kAdminLog, "[Admin] heartbeat 시작 안 함: {}", read.error().to_string());
    return;
  }
  if (read->push_print && !read->push_print->device_id.empty()) {
    starts.heartbeat(*read->push_print);
  } else {
    starts.device_setup(*read);
  }
}

int admin_main() {
  log::init_from_env("info");
  const AdminTimings timings = AdminTimings::from_environment();
  web_admin::remove_orphan_settings_temp_files();

  // The fallback serves the port when the file cannot be read for the
  // moment, but begins no server synchronisation (start_server_sync).
  const Result<Config> read = Config::load_patiently("config.toml", Sleeper::real());
  const Config config = read.value_or(Config::fallback());
  const uint16_t port = config.admin.effective_port();
  log::info(kAdminLog, "LumiVista Admin v{} 시작 (port {})", server_sync::kServiceVersion, port);

  OwnLock own = take_own_lock();
  if (own == OwnLock::CannotServe) return 1;
  if (!platform::tcp_port_is_free(port)) {
    auto answer = platform::ask_ok_cancel(
        "LumiVista 중복 실행",
        fmt::format("LumiVista이 이미 실행 중입니다 (포트 {}).\n\n이전 프로세스를 강제 종료하고 실행하시겠습니까?", port));
    if (answer != platform::PromptAnswer::Ok) {
      log::info(kAdminLog, "[admin] 사용자가 취소 — 종료");
      return 0;
    }
    kill_port_holder(port);
    std::this_thread::sleep_for(1500ms);
    if (own == OwnLock::HeldElsewhere && !take_own_lock_after_ending_holder()) return 0;
  } else if (own == OwnLock::HeldElsewhere &&
             platform::hold_program_lock_or_say_why(program::kAdmin, kAdminLog) != platform::OwnLock::Held) {
    // Another copy is starting, or runs without its port.
    return 0;
  }

  // A request to end (SIGTERM) lets the restarts already asked for finish
  // (a printer choice answered ok is then in effect), and the watchdog starts
  // nothing more; the siblings keep running. Another copy holding a new
  // lock file ends this one the same way. Every end takes the web-view
  // window along: it is this service's, and nothing else would end it.
  auto processes = std::make_shared<web_admin::WatchedProcessList>();
  auto webview = std::make_shared<WebViewChild>();
  auto end_service = [webview](int code) {
    webview->close();
    end_program(code);
  };
  auto end_in_order = [processes, end_service](const char* why) {
    log::info(kAdminLog, "[admin] {} — 진행 중인 재시작을 마치고 종료", why);
    web_admin::finish_restarts_then_stop(processes);
    end_service(0);
  };
  platform::on_termination_request([end_in_order] { end_in_order("종료 요청"); });
  platform::keep_program_lock(program::kAdmin, kAdminLog, [end_in_order] { end_in_order("다른 실행에 양보"); });

  create_settings_shortcut(port);

  const fs::path exe_folder = platform::executable_dir_or_current();
  {
    std::lock_guard lock(processes->mutex);
    processes->items.emplace_back(exe_folder, "fetcher");
    processes->items.emplace_back(exe_folder, "printer");
  }
  start_missing_siblings(*processes);

  spawn_thread([processes, interval = timings.watchdog] { run_process_watchdog(processes, LoopOptions{interval}); });

  // The web administration and the remote set_printer share one store, so
  // neither undoes the other's change.
  auto printer_store = web_admin::open_printer_store(config);
  server_sync::HeartbeatOptions heartbeat;
  heartbeat.period = timings.heartbeat;
  heartbeat.select_printer = [printer_store, processes](const std::string& name) {
    return select_printer_remotely(*printer_store, processes, name);
  };

  ServerSyncStarts starts;
  starts.heartbeat = [heartbeat](const PushPrintConfig& push) { server_sync::start_heartbeat_thread(push, heartbeat); };
  starts.device_setup = [heartbeat, poll = timings.setup_poll](const Config& read_config) {
    server_sync::DeviceSetupOptions setup;
    setup.api_base = read_config.central_or_default().base_url + "/api";
    setup.poll_interval = poll;
    setup.start_heartbeat = [heartbeat](const PushPrintConfig& push) { server_sync::start_heartbeat_thread(push, heartbeat); };
    spawn_thread([setup] { server_sync::run_device_setup_thread(setup); });
  };
  start_server_sync(read, starts);

  spawn_thread([] { server_sync::register_device_with_push_service(); });

  ReloadFlag reload_flag = make_shared_flag(false);
  spawn_thread([reload_flag, processes, port, printer_store, end_service] {
    web_admin::ServeOptions options;
    options.printer_store = printer_store;
    auto actions = std::make_shared<web_admin::SystemActions>();
    actions->exit_program = end_service;
    options.system = std::move(actions);
    web_admin::serve_web_admin(reload_flag, processes, port, options);
  });

  spawn_thread([address = settings_page_address(port)] { open_settings_page(address); });
  spawn_thread([exe_folder, reload_flag, webview, timings] {
    DisplayModeOptions options;
    options.loop.interval = timings.display_mode;
    options.restart_delay = timings.webview_restart;
    options.webview = webview;
    watch_display_mode(exe_folder, reload_flag, options);
  });

  for (;;) std::this_thread::sleep_for(3600s);
}

}  // namespace lumivista::admin
