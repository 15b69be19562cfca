/*
 * Brings the kiosk up in a fixed order: it answers --version, takes the program lock, spawns the
 * helper threads and launches the detached backends, then blocks the main thread in the web-view
 * watchdog or the kiosk window. display_main runs the steps of a DisplayStartup, and real() binds
 * those steps to the platform, the GUI and the web administration. A stop token made in real()
 * links them: a quit from the web administration or a lost program lock stops it and closes the
 * window, so the main thread can return.
 */
#include "display/display_main.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <thread>

#include "common/detached_thread.hpp"
#include "common/log.hpp"
#include "server_sync/device_registration.hpp"
#include "display/keyboard_hook.hpp"
#include "gui/kiosk_app.hpp"
#include "display/webview_watchdog.hpp"
#include "platform/display_connection.hpp"
#include "platform/env.hpp"
#include "platform/program_lock.hpp"

namespace lumivista::display {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "lumivista::gui::display_main";

// A symbolic link counts even when its target is missing, because exists() follows links and would
// answer false for it. Errors count as no file.
bool has_config_toml(const fs::path& dir) {
  std::error_code ec;
  fs::path p = dir / "config.toml";
  return fs::exists(p, ec) || fs::is_symlink(p, ec);
}

}  // namespace

bool has_switch(const std::vector<std::string>& args, std::string_view name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

bool is_process_running(std::string_view exe_name) { return platform::is_running(exe_name); }

bool backend_running(std::string_view exe_name) { return platform::program_lock_holder(exe_name).has_value(); }

fs::path development_dir() {
#ifdef LUMIVISTA_SOURCE_DIR
  fs::path dir(LUMIVISTA_SOURCE_DIR);
  if (dir.is_absolute()) return dir;
#endif
  return {};
}

fs::path find_backend_work_dir(const fs::path& exe_dir) { return find_backend_work_dir(exe_dir, development_dir()); }

fs::path find_backend_work_dir(const fs::path& exe_dir, const fs::path& development_folder) {
  // Nearest folder wins. From /opt/kiosk/bin the loop tries /opt/kiosk, /opt and /, then stops
  // because the root is its own parent; a relative "." stops at once on its empty parent.
  if (has_config_toml(exe_dir)) return exe_dir;
  fs::path dir = exe_dir;
  for (int i = 0; i < 5; ++i) {
    fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) break;
    if (has_config_toml(parent)) return parent;
    dir = parent;
  }
  if (!development_folder.empty() && has_config_toml(development_folder)) return development_folder;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? exe_dir : cwd;
}

BackendLaunch BackendLaunch::defaults() {
  BackendLaunch l;
  l.exe_dir = platform::executable_dir_or_current();
  l.development_folder = development_dir();
  return l;
}

void start_backend_programs() { start_backend_programs(BackendLaunch::defaults()); }

void start_backend_programs(const BackendLaunch& launch) {
  // Each program is handled on its own: a failure is logged and the loop moves on, so a missing
  // printer service does not keep the fetcher from starting.
  for (const auto& program : kBackendPrograms) {
    // The administration service may be starting the same program.
    auto start = platform::ProgramStart::take(program.executable);
    if (auto ready = platform::ready_program_lock_path(program.executable); !ready) {
      log::warn(kLog, "{} 시작하지 않음: {}", program.name, ready.error().full());
      continue;
    }
    // Asked only after the start lock is taken; asked earlier, two starters could both see no copy
    // and both launch one.
    if (launch.is_running(program.executable)) {
      log::info(kLog, "{} 이미 실행 중", program.name);
      continue;
    }
    fs::path path = launch.exe_dir / program.executable;
    std::error_code ec;
    if (!fs::exists(path, ec)) {
      log::warn(kLog, "{} 바이너리 없음: {}", program.name, path.string());
      continue;
    }
    platform::Command cmd(path.string());
    // The child gets its own working folder, found by its config.toml, instead of inheriting this
    // program's.
    cmd.working_dir = find_backend_work_dir(launch.exe_dir, launch.development_folder);
    cmd.no_window = true;
    auto pid = launch.spawn(cmd);
    if (!pid) {
      log::warn(kLog, "{} 시작 실패: {}", program.name, pid.error().to_string());
      continue;
    }
    log::info(kLog, "{} 독립 실행 시작 (PID={})", program.name, *pid);
    // The start lock is a local of this loop turn, so it outlasts this wait. Released sooner,
    // another starter could look before the new copy holds its program lock and launch a second.
    platform::wait_until_program_lock_held(program.executable, *pid);
  }
}

DisplayStartup DisplayStartup::real() {
  DisplayStartup s;
  // A display pause from this program's own web administration ends this
  // program too: its main thread returns from the kiosk window or the
  // web-view watchdog, and the program ends as after any other close. So
  // does another copy that holds a new lock file, the old one removed.
  auto quit = std::make_shared<StopToken>();
  // Does both because it cannot tell which long job the main thread is in: the token serves the
  // watchdog, the close call serves the window. The lambdas share ownership of the token, which
  // must outlive real().
  auto quit_program = [quit] {
    quit->stop();
    gui::close_kiosk_window();
  };
  s.hold_own_lock = [quit_program] {
    auto own = platform::hold_program_lock_or_say_why(program::kDisplay, kLog);
    // Looked after only when really held; the other outcomes go back to display_main, which ends
    // the program.
    if (own == platform::OwnLock::Held) platform::keep_program_lock(program::kDisplay, kLog, quit_program);
    return own;
  };
  s.remove_settings_temp_files = web_admin::remove_orphan_settings_temp_files;
  s.keyboard_hook = run_keyboard_hook;
  s.hide_taskbar = display::hide_taskbar;
  s.register_device = [] { server_sync::register_device_with_push_service(); };
  s.web_admin_server = [quit_program](ReloadFlag reload_flag, web_admin::WatchedProcesses processes, uint16_t port) {
    auto actions = std::make_shared<web_admin::SystemActions>();
    actions->quit_self = quit_program;
    web_admin::ServeOptions options;
    options.system = std::move(actions);
    web_admin::serve_web_admin(std::move(reload_flag), std::move(processes), port, options);
  };
  s.start_backends = [] { start_backend_programs(); };
  // Kept for the program's life (the port, the mode): a file that cannot be
  // read for the moment is read again before its defaults are taken.
  s.load_config = [] { return Config::load("config.toml"); };
  s.load_settings = [] { return DisplaySettings::load_at_start(); };
  s.webview_watchdog = [quit](const DisplaySettings& settings, const std::vector<std::string>& args) {
    WebViewWatchdogOptions options;
    options.program_args = args;
    // A raw pointer is enough: this lambda's own capture keeps the token alive for the whole run
    // of the watchdog.
    options.stop = quit.get();
    run_webview_watchdog(settings, options);
  };
  s.kiosk_window = [quit](bool windowed, ReloadFlag reload_flag, const Config& config) {
    // The display server gone is the window's failure: said as such, and the
    // program ends as after any other (the backends keep running).
    platform::on_display_lost(
        [](const std::string& display) {
          log::error(kLog, "키오스크 앱 오류: X 디스플레이 연결 끊김 ({})", display);
          log::info(kLog, "display 종료 (backend는 계속 실행)");
        },
        0);
    gui::KioskOptions options;
    options.windowed = windowed;
    options.quit = quit;
    options.reload_flag = std::move(reload_flag);
    // The settings panel shows the address of the web administration.
    options.admin_port = config.admin.port == 0 ? kDefaultAdminPort : config.admin.port;
    options.central_base_url = config.central_or_default().base_url;
    options.brand_text = config.kiosk_or_default().brand_text;
    return gui::run_kiosk_window(options);
  };
  s.out = &std::cout;
  return s;
}

int display_main(const std::vector<std::string>& args) { return display_main(args, DisplayStartup::real()); }

int display_main(const std::vector<std::string>& args, const DisplayStartup& startup) {
  log::set_filter("lumivista=debug,info");
  log::info(kLog, "LumiVista Display v{} (Windows 키오스크)", kDisplayVersion);

  // A DisplayStartup without a stream falls back to standard output.
  std::ostream& out = startup.out ? *startup.out : std::cout;
  // Handled before the program lock, so the version can be asked while another copy runs.
  if (has_switch(args, "--version")) {
    out << "lumivista-display " << kDisplayVersion << '\n';
    // Flushed before the test, since a failed write may show only once the buffer is emptied.
    out.flush();
    if (!out) {
      std::fprintf(stderr, "failed printing to stdout\n");
      return 101;
    }
    return 0;
  }

  // One display program on the kiosk: a second one ends before it starts anything.
  if (auto own = startup.hold_own_lock(); own != platform::OwnLock::Held) {
    return own == platform::OwnLock::AnotherCopy ? 0 : 1;
  }
  // Runs only once the lock is held, so a second copy that is about to end touches no files.
  startup.remove_settings_temp_files();
  const bool windowed = has_switch(args, "--windowed");
  if (windowed) {
    log::info(kLog, "디버그/창 모드: 키보드 후킹·작업표시줄 숨김 생략");
  } else {
    spawn_thread(startup.keyboard_hook);
    log::info(kLog, "키보드 후킹 스레드 시작");
    startup.hide_taskbar();
  }

  // Loaded before the web administration thread starts, because that thread needs the port; a
  // configured 0 becomes 18099.
  const Config config = startup.load_config();
  uint16_t port = config.admin.port;
  if (port == 0) port = kDefaultAdminPort;

  // Shared with the web administration thread; nothing is added to the list here.
  auto processes = std::make_shared<web_admin::WatchedProcessList>();

  spawn_thread(startup.register_device);

  // One flag for two users: the web administration thread and the kiosk window receive the same
  // object. The WebView branch does not use it.
  ReloadFlag reload_flag = make_shared_flag(false);
  // The step and its arguments are captured by value, because the thread is never joined and could
  // outlive `startup` and these locals.
  spawn_thread([body = startup.web_admin_server, reload_flag, processes, port] { body(reload_flag, processes, port); });
  log::info(kLog, "웹 관리 서버 시작 (포트 {})", port);

  if (has_switch(args, "--no-backend")) {
    log::info(kLog, "--no-backend: 백엔드 자동실행 건너뜀");
  } else {
    startup.start_backends();
  }

  // Read only now, after the backends are up. WebView mode with an empty address falls through to
  // the kiosk window, so the screen still has something to show.
  DisplaySettings settings = startup.load_settings();
  if (settings.display_mode == DisplayMode::WebView && !settings.webview_url.empty()) {
    log::info(kLog, "WebView 모드 시작: {}", settings.webview_url);
    startup.webview_watchdog(settings, args);
    return 0;
  }

  // A window failure is logged but does not change the exit code, which stays 0.
  if (auto shown = startup.kiosk_window(windowed, reload_flag, config); !shown) {
    log::error(kLog, "키오스크 앱 오류: {}", shown.error().to_string());
  }
  log::info(kLog, "display 종료 (backend는 계속 실행)");
  return 0;
}

}  // namespace lumivista::display
