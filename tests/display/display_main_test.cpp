/*
 * Runs display_main with every start-up step replaced by a recorder, then checks which steps ran,
 * in what order, with which arguments and log lines. Fixture supplies the replacement steps and
 * the inputs they return, and Calls collects what they report under one mutex, because some steps
 * may report after display_main has returned. Tests therefore set the Fixture fields, call
 * startup(), run display_main and wait for the late steps before they look at the list. The
 * remaining tests cover the choice of the backends' working folder and the launching of backend
 * programs, using real files and small shell scripts in temporary folders.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/log.hpp"
#include "display/display_main.hpp"
#include "support/temp_dir.hpp"

namespace lumivista::display {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What the start-up steps were asked to do, from any thread.
struct Calls {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> list;
  // Written and read under `m`, like the list.
  ReloadFlag web_admin_flag, kiosk_flag;

  void add(std::string c) {
    {
      std::lock_guard l(m);
      list.push_back(std::move(c));
    }
    cv.notify_all();
  }
  // The predicate is checked before the first wait, so a call recorded earlier returns at once;
  // one that never comes gives false after 5 s.
  bool wait_for(const std::string& c) {
    std::unique_lock l(m);
    return cv.wait_for(l, 5s, [&] { return std::find(list.begin(), list.end(), c) != list.end(); });
  }
  // Returns a copy, so callers can walk it without holding the lock while late steps still append.
  std::vector<std::string> snapshot() {
    std::lock_guard l(m);
    return list;
  }
};

struct Fixture {
  // Each step's lambda holds its own share, so a step that runs late still has a valid list to
  // write to after the Fixture is gone.
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::ostringstream out;
  // Left at 0, the tests expect the web administration on 18099; a set value such as 8123 is
  // passed through unchanged.
  uint16_t config_port = 0;
  DisplaySettings settings;
  Status kiosk_result = ok();
  bool other_copy = false;  // another display program holds the lock

  // The lambdas copy the fields as they are now, so a field changed after this call has no effect.
  // Only `out` is handed over by address, and the Fixture must outlive its use.
  DisplayStartup startup() {
    DisplayStartup s;
    auto c = calls;
    s.hold_own_lock = [c, other = other_copy] {
      c->add("own lock");
      return other ? platform::OwnLock::AnotherCopy : platform::OwnLock::Held;
    };
    s.remove_settings_temp_files = [c] { c->add("settings temp files"); };
    s.keyboard_hook = [c] { c->add("keyboard hook"); };
    s.hide_taskbar = [c] { c->add("hide taskbar"); };
    s.register_device = [c] { c->add("register"); };
    s.web_admin_server = [c](ReloadFlag flag, web_admin::WatchedProcesses processes, uint16_t port) {
      {
        // The inner scope releases `m` before add() locks it again; holding it across that call
        // would deadlock. The flag is stored before the call is recorded, so a test that has
        // waited for the record can read the flag.
        std::lock_guard l(c->m);
        c->web_admin_flag = flag;
      }
      std::lock_guard pl(processes->mutex);
      c->add(fmt::format("web admin {} with {} processes", port, processes->items.size()));
    };
    s.start_backends = [c] { c->add("backends"); };
    s.load_config = [c, port = config_port] {
      c->add("config");
      Config cfg;
      cfg.admin.port = port;
      return cfg;
    };
    s.load_settings = [c, settings = settings] {
      c->add("settings");
      return settings;
    };
    s.webview_watchdog = [c](const DisplaySettings& st, const std::vector<std::string>& args) {
      c->add(fmt::format("watchdog {} ({} args)", st.webview_url, args.size()));
    };
    s.kiosk_window = [c, result = kiosk_result](bool windowed, ReloadFlag flag, const Config&) {
      {
        std::lock_guard l(c->m);
        c->kiosk_flag = flag;
      }
      c->add(windowed ? "kiosk windowed" : "kiosk full screen");
      return result;
    };
    s.out = &out;
    return s;
  }
};

// Keeps the records of one log target in their logged order, so messages from other modules cannot
// disturb the exact comparisons.
std::vector<std::string> start_up_lines(const log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    if (r.target == "lumivista::gui::display_main") out.push_back(r.message);
  }
  return out;
}

const std::string kBanner = "LumiVista Display v0.2.1 (Windows 키오스크)";

TEST(DisplayMain, VersionPrintsTheVersionLineAndStartsNothing) {
  Fixture f;
  log::Capture capture;
  EXPECT_EQ(display_main({"lumivista-display.exe", "--windowed", "--version", "--no-backend"}, f.startup()), 0);
  // Leaves a step started on another thread a moment to record itself; without the pause, the
  // check for an empty list could pass too early.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.out.str(), "lumivista-display 0.2.1\n");
  EXPECT_EQ(start_up_lines(capture), std::vector<std::string>{kBanner});
  EXPECT_TRUE(f.calls->snapshot().empty());
}

// A second display program ends at its lock, having started nothing.
TEST(DisplayMain, ASecondCopyEndsAtItsLock) {
  Fixture f;
  f.other_copy = true;
  EXPECT_EQ(display_main({"lumivista-display.exe"}, f.startup()), 0);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.calls->snapshot(), std::vector<std::string>{"own lock"});
}

TEST(DisplayMain, SwitchesMatchOnlyExactly) {
  EXPECT_TRUE(has_switch({"x", "--windowed"}, "--windowed"));
  EXPECT_TRUE(has_switch({"--windowed"}, "--windowed"));  // the program path counts too
  // Near misses in turn: different case, an attached value and a single dash.
  EXPECT_FALSE(has_switch({"x", "--Windowed", "--windowed=1", "-windowed"}, "--windowed"));
}

TEST(DisplayMain, FullScreenRunWithDefaultPort) {
  Fixture f;
  log::Capture capture;
  EXPECT_EQ(display_main({"lumivista-display.exe"}, f.startup()), 0);
  // These three steps may be recorded after display_main returns and in no fixed order, so they
  // are awaited here and filtered out of the ordered comparison below.
  ASSERT_TRUE(f.calls->wait_for("keyboard hook"));
  ASSERT_TRUE(f.calls->wait_for("register"));
  ASSERT_TRUE(f.calls->wait_for("web admin 18099 with 0 processes"));

  // The main thread's own steps, in order.
  std::vector<std::string> main_steps;
  for (const auto& c : f.calls->snapshot()) {
    if (c != "keyboard hook" && c != "register" && !c.starts_with("web admin")) main_steps.push_back(c);
  }
  EXPECT_EQ(main_steps, (std::vector<std::string>{"own lock", "settings temp files", "hide taskbar", "config", "backends",
                                                  "settings", "kiosk full screen"}));
  EXPECT_EQ(start_up_lines(capture), (std::vector<std::string>{kBanner, "키보드 후킹 스레드 시작", "웹 관리 서버 시작 (포트 18099)",
                                                               "display 종료 (backend는 계속 실행)"}));
  std::lock_guard l(f.calls->m);
  ASSERT_TRUE(f.calls->kiosk_flag);
  // The window and the web administration must receive the same flag, or a reload raised by one
  // would not reach the other.
  EXPECT_EQ(f.calls->kiosk_flag, f.calls->web_admin_flag);
  EXPECT_FALSE(f.calls->kiosk_flag->get());
}

TEST(DisplayMain, WindowedRunWithoutBackendsAndAKioskError) {
  Fixture f;
  f.config_port = 8123;
  f.kiosk_result = fail("no GL context");
  log::Capture capture;
  // A kiosk failure still gives exit code 0: it shows up as one error line, followed by the usual
  // closing line.
  EXPECT_EQ(display_main({"lumivista-display.exe", "--no-backend", "--windowed"}, f.startup()), 0);
  ASSERT_TRUE(f.calls->wait_for("register"));
  ASSERT_TRUE(f.calls->wait_for("web admin 8123 with 0 processes"));

  auto calls = f.calls->snapshot();
  for (const char* absent : {"keyboard hook", "hide taskbar", "backends"}) {
    EXPECT_EQ(std::count(calls.begin(), calls.end(), absent), 0) << absent;
  }
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "kiosk windowed"), 1);
  EXPECT_EQ(start_up_lines(capture),
            (std::vector<std::string>{kBanner, "디버그/창 모드: 키보드 후킹·작업표시줄 숨김 생략", "웹 관리 서버 시작 (포트 8123)",
                                      "--no-backend: 백엔드 자동실행 건너뜀", "키오스크 앱 오류: no GL context",
                                      "display 종료 (backend는 계속 실행)"}));
  EXPECT_EQ(capture.messages(log::Level::Error), std::vector<std::string>{"키오스크 앱 오류: no GL context"});
}

TEST(DisplayMain, WebViewModeRunsTheWatchdogOnlyWithAnAddress) {
  struct Case {
    std::string url;
    std::string expected;
  };
  // With an address, the watchdog gets all three arguments, program path included. With an empty
  // one, WebView mode falls back to the kiosk window.
  for (const auto& c : {Case{"http://menu.test/", "watchdog http://menu.test/ (3 args)"}, Case{"", "kiosk windowed"}}) {
    Fixture f;
    f.settings.display_mode = DisplayMode::WebView;
    f.settings.webview_url = c.url;
    log::Capture capture;
    EXPECT_EQ(display_main({"lumivista-display.exe", "--windowed", "--no-backend"}, f.startup()), 0);
    ASSERT_TRUE(f.calls->wait_for("register"));
    ASSERT_TRUE(f.calls->wait_for("web admin 18099 with 0 processes"));
    auto calls = f.calls->snapshot();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), c.expected), 1) << c.url;
    // Exactly one of the two front ends may run, whichever case it is.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& s) {
                return s.starts_with("kiosk") || s.starts_with("watchdog");
              }),
              1);
    auto lines = start_up_lines(capture);
    if (c.url.empty()) {
      EXPECT_EQ(lines.back(), "display 종료 (backend는 계속 실행)");
    } else {
      // In the watchdog case the start line is the last one; no closing line follows it.
      EXPECT_EQ(lines.back(), "WebView 모드 시작: http://menu.test/");
    }
  }
}

TEST(BackendWorkDir, FirstFolderWithConfigTomlWins) {
  struct Case {
    const char* config_in;  // relative to the tree root; "dev" is the development folder
    const char* expected;   // "cwd" for the current working folder
  };
  const Case cases[] = {
      {"a/b/c/d/e/f/bin", "a/b/c/d/e/f/bin"},
      {"a/b/c/d/e/f", "a/b/c/d/e/f"},
      {"a/b", "a/b"},  // the fifth ancestor
      {"a", "cwd"},    // the sixth is not looked at
      {"dev", "dev"},
      {"", "cwd"},
  };
  for (const auto& c : cases) {
    // A fresh tree for each case, so a config.toml from an earlier case cannot be found.
    test::TempDir tree("lv-workdir");
    fs::path exe_dir = tree / "a/b/c/d/e/f/bin";
    fs::create_directories(exe_dir);
    fs::create_directories(tree / "dev");
    // An empty `config_in` writes no file at all, rather than one at the tree root.
    if (*c.config_in) test::write_file(tree / c.config_in / "config.toml", "");
    fs::path expected = std::string_view(c.expected) == "cwd" ? fs::current_path() : tree / c.expected;
    EXPECT_EQ(find_backend_work_dir(exe_dir, tree / "dev"), expected) << "config.toml in " << c.config_in;
  }
}

class BackendPrograms : public ::testing::Test {
 protected:
  // A stub that records its working folder and ends.
  void stub(const std::string& exe) {
    // The output path is absolute, so the record lands in `dir` whatever folder the stub is
    // started in.
    test::write_file(dir / exe, fmt::format("#!/bin/sh\npwd > '{}'\n", (dir / (exe + ".cwd")).string()));
    ::chmod((dir / exe).c_str(), 0755);
  }
  BackendLaunch launch(std::vector<std::string> running) {
    BackendLaunch l;
    l.exe_dir = dir.path();
    // This folder does not exist, so it can never supply a config.toml.
    l.development_folder = dir / "no-such-dev";
    l.is_running = [running](std::string_view name) {
      return std::find(running.begin(), running.end(), name) != running.end();
    };
    return l;
  }
  test::TempDir dir{"lv-backends"};
};

TEST_F(BackendPrograms, RunningOneIsSkippedAndTheOtherStartedDetachedInItsWorkFolder) {
  stub("lumivista-printer.exe");
  stub("lumivista-fetcher.exe");
  // Makes the programs' own folder the working folder that the stub should report.
  test::write_file(dir / "config.toml", "");
  log::Capture capture;

  start_backend_programs(launch({"lumivista-printer.exe"}));

  auto lines = capture.messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "printer 이미 실행 중");
  EXPECT_TRUE(lines[1].starts_with("fetcher 독립 실행 시작 (PID=")) << lines[1];
  auto until = std::chrono::steady_clock::now() + 10s;
  // The fetcher runs on its own and nothing here waits for its exit, so its output file is polled
  // for, up to 10 s.
  while (!fs::exists(dir / "lumivista-fetcher.exe.cwd") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  // The shell creates the file before pwd writes into it, so its existence alone does not mean
  // that the text is there.
  std::this_thread::sleep_for(20ms);
  // The temporary path is resolved first, so a symbolic link in it does not make the two differ.
  EXPECT_EQ(test::read_file(dir / "lumivista-fetcher.exe.cwd"), fs::canonical(dir.path()).string() + "\n");
  EXPECT_FALSE(fs::exists(dir / "lumivista-printer.exe.cwd"));
}

TEST_F(BackendPrograms, MissingAndUnstartableProgramsOnlyWarn) {
  // The printer file exists but has no execute permission, while the fetcher file is absent. Each
  // gets its own warning, and the printer's failure does not keep the fetcher from being tried.
  test::write_file(dir / "lumivista-printer.exe", "not runnable");
  ::chmod((dir / "lumivista-printer.exe").c_str(), 0644);
  log::Capture capture;

  start_backend_programs(launch({}));

  EXPECT_EQ(capture.messages(log::Level::Warn),
            (std::vector<std::string>{"printer 시작 실패: Permission denied",
                                      "fetcher 바이너리 없음: " + (dir / "lumivista-fetcher.exe").string()}));
}

}  // namespace
}  // namespace lumivista::display
