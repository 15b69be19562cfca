// The web-view watchdog with the real lumivista-webview.exe on a private
// Xvfb: it starts the web view, which loads its page from 127.0.0.1, and
// ends it when the display mode goes back to the slideshow.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/log.hpp"
#include "display/webview_watchdog.hpp"
#include "fakes/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace lumivista::display {
namespace {

using namespace std::chrono_literals;

struct RealSleeper : Sleeper {
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

TEST(WebViewWatchdogWindow, StartsAndEndsTheRealWebView) {
  if (!test::have_programs({"Xvfb"})) GTEST_SKIP() << "Xvfb is needed";
  test::TempDir dir("lv-watchdog-window");
  test::FakeHttpServer server;
  test::Reply page = test::Reply::text(200, "<!doctype html><title>kiosk</title><p>web view</p>");
  page.content_type = "text/html";
  server.on("GET", "/", page);
  test::Xvfb x(dir.path());
  ASSERT_TRUE(x.running()) << test::read_file(dir / "xvfb.log");
  // The web view inherits the environment of this process.
  test::ScopedEnv display("DISPLAY", x.display().c_str());
  test::ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").c_str());
  test::ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());

  DisplaySettings webview;
  webview.display_mode = DisplayMode::WebView;
  webview.webview_url = server.url("/");
  WebViewWatchdogOptions o;
  o.exe_dir = LUMIVISTA_BIN_DIR;
  o.program_args = std::vector<std::string>{"lumivista-display.exe", "--windowed"};
  o.waits = {200ms, 200ms, 200ms, 200ms, 200ms};
  RealSleeper sleeper;
  o.sleeper = &sleeper;
  // Web views of other tests are not this test's to end.
  o.is_running = [](std::string_view) { return false; };
  o.kill_by_name = [](std::string_view) { ADD_FAILURE() << "nothing to kill"; };
  bool shown = false;
  auto give_up = std::chrono::steady_clock::now() + 90s;
  o.load_settings = [&] {
    // WebView until the page was served and the window is up, then back.
    shown = shown || (server.request_count() > 0 && test::find_window(x.display(), "LumiVista"));
    return shown || std::chrono::steady_clock::now() > give_up ? DisplaySettings{} : webview;
  };
  log::Capture capture;

  run_webview_watchdog(webview, o);

  ASSERT_TRUE(shown) << "no web view within 90 s";
  EXPECT_EQ(server.requests().front().target, "/");
  EXPECT_EQ(capture.messages(log::Level::Info),
            (std::vector<std::string>{"WebView 프로세스 시작: " + server.url("/"),
                                      "Slideshow 모드 전환 감지 → WebView 종료", "WebView 워치독 종료 — display 종료"}));
  EXPECT_TRUE(capture.messages(log::Level::Warn).empty());
  // Ended: its window goes with its connection.
  EXPECT_TRUE(test::eventually([&] { return !test::find_window(x.display(), "LumiVista"); }, 30s));
}

}  // namespace
}  // namespace lumivista::display
