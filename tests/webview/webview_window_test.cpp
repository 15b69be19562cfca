// The real lumivista-webview.exe: on a private Xvfb against a page served
// from 127.0.0.1 (the window, the context-menu script, the two ways it
// ends), and without any display for the start-up refusals.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "config/display_settings.hpp"
#include "fakes/fake_http_server.hpp"
#include "image_proc/image.hpp"
#include "platform/process.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace lumivista::webview {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// LUMIVISTA_BIN_DIR is fixed when the test is compiled, so the program under test does not depend
// on the PATH.
const fs::path kProgram = fs::path(LUMIVISTA_BIN_DIR) / "lumivista-webview.exe";

// The main document reports every context-menu event it sees, after the
// document-level listeners have run, and so does the page in its iframe.
constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><style>
html, body { margin: 0; height: 100%; background: #2a7; font: 40px sans-serif; }
#top { height: 500px; }
iframe { display: block; border: 0; width: 100%; height: 500px; }
</style></head><body><div id="top">main frame</div><iframe src="/frame.html"></iframe>
<script>
window.addEventListener('contextmenu', e => fetch('/report?frame=main&prevented=' + e.defaultPrevented));
window.addEventListener('load', () => fetch('/ready'));
</script></body></html>)";

// Both scripts only report the event and never cancel it, so prevented=true can only come from a
// listener the web view put into the document.
constexpr const char* kFrame = R"(<!doctype html>
<html><body style="margin: 0; height: 100%; background: #c33; font: 40px sans-serif">iframe
<script>
window.addEventListener('contextmenu', e => fetch('/report?frame=sub&prevented=' + e.defaultPrevented));
</script></body></html>)";

// The content type is set explicitly so that the engine renders the body as markup.
test::Reply html(const char* body) {
  test::Reply r = test::Reply::text(200, body);
  r.content_type = "text/html; charset=utf-8";
  return r;
}

// Tests share one directory and one server through this fixture. Each test's display and web view
// are locals of the test body, so they end before the server and the directory do.
class WebViewWindowTest : public ::testing::Test {
 protected:
  // A skip here also skips the test body. The catch-all answers the pages' fetches to /ready and
  // /report with an empty 204; what matters is that the server records them, because the tests
  // read page events from that record.
  void SetUp() override {
    if (!test::have_programs({"Xvfb", "xdotool"})) GTEST_SKIP() << "Xvfb and xdotool are needed";
    server_.on("GET", "/", html(kPage));
    server_.on("GET", "/frame.html", html(kFrame));
    server_.on_any([](const test::RecordedRequest&) { return test::Reply::text(204, ""); });
  }

  // Puts the program's path in front of the given arguments. The display reaches the program
  // through the environment, and ProgramData points at the same "pd" directory into which the
  // full-screen test saves its settings.
  std::unique_ptr<test::ChildProcess> start(const std::string& display, std::vector<std::string> args) {
    args.insert(args.begin(), kProgram.string());
    // Its own cache and storage, so every page comes from the server.
    return std::make_unique<test::ChildProcess>(
        args,
        std::vector<std::pair<std::string, std::string>>{{"DISPLAY", display},
                                                         {"NO_COLOR", "1"},
                                                         {"ProgramData", (dir_ / "pd").string()},
                                                         {"XDG_CACHE_HOME", (dir_ / "cache").string()},
                                                         {"XDG_DATA_HOME", (dir_ / "data").string()},
                                                         {"XDG_CONFIG_HOME", (dir_ / "config").string()}},
        dir_.path(), dir_ / "webview.log");
  }

  // The whole target has to match, query included, so reports with prevented=true and
  // prevented=false are counted apart.
  size_t requests_for(const std::string& target) const {
    size_t n = 0;
    for (const auto& r : server_.requests()) n += r.target == target ? 1 : 0;
    return n;
  }

  // Right-clicks at (x, y) of the window until the page reports `target`.
  bool right_click_until(const std::string& display, const test::XWindow& w, int x, int y,
                         const std::string& target) {
    // Two nested waits: a click can come too early to be seen, so the outer one clicks again for
    // up to a minute, while the inner one gives each click three seconds to produce its report.
    // Coordinates are relative to the window, and button 3 is the right one.
    return test::eventually(
        [&] {
          test::run_x_client(display, {"xdotool", "mousemove", "--window", std::to_string(w.id), std::to_string(x),
                                       std::to_string(y), "click", "3"});
          return test::eventually([&] { return requests_for(target) > 0; }, 3s);
        },
        60s);
  }

  test::TempDir dir_{"lv-webview"};
  test::FakeHttpServer server_;
};

TEST_F(WebViewWindowTest, WindowedPageWithoutContextMenuInTheMainFrameClosesWithZero) {
  // Declared before the web view, so the display outlives the program that draws on it.
  test::Xvfb x(dir_.path());
  ASSERT_TRUE(x.running()) << test::read_file(dir_ / "xvfb.log");
  auto view = start(x.display(), {"--url", server_.url("/"), "--windowed"});
  auto window = test::wait_for_window(x.display(), "LumiVista", 60s);
  ASSERT_TRUE(window) << view->output();
  EXPECT_EQ(window->width, 600);
  EXPECT_EQ(window->height, 1000);
  // The page fetches /ready from its load event, which waits for the iframe too, so both documents
  // are in place from here on.
  ASSERT_TRUE(test::eventually([&] { return requests_for("/ready") > 0; }, 60s)) << view->output();
  // A page that loaded must not be requested again by the retry logic.
  EXPECT_EQ(requests_for("/"), 1u);

  // Painted a little after the load: the main frame green above, the iframe red below.
  if (test::have_programs({"import"})) {
    // Relative to the working directory and outside the temporary one, so the picture is still
    // there to look at after a failure.
    fs::create_directories("screenshots");
    fs::path shot = "screenshots/webview-windowed.png";
    // The screenshot covers the whole display, hence the window's own offset is added. Both
    // samples sit mid-width, at the middle of each 500-pixel half. #2a7 is (34, 170, 119) and
    // passes as green, #c33 is (204, 51, 51) and passes as red; the margins leave room for small
    // colour differences.
    auto painted = [&] {
      if (!test::screenshot(x.display(), shot)) return false;
      auto img = image::decode(test::read_file(shot));
      if (!img || img->width < 600 || img->height < 1000) return false;
      const uint8_t* top = img->at(window->x + 300, window->y + 250);
      const uint8_t* frame = img->at(window->x + 300, window->y + 750);
      return top[0] < 80 && top[1] > 140 && frame[0] > 170 && frame[1] < 90;
    };
    EXPECT_TRUE(test::eventually(painted, 60s)) << "see " << fs::absolute(shot);
  }

  ASSERT_TRUE(right_click_until(x.display(), *window, 300, 250, "/report?frame=main&prevented=true"));
  // The iframe keeps its normal menu: the suppression covers the main frame alone.
  ASSERT_TRUE(right_click_until(x.display(), *window, 300, 750, "/report?frame=sub&prevented=false"));
  test::run_x_client(x.display(), {"xdotool", "key", "Escape"});  // the iframe's menu
  // Checked after all the clicks, so it also covers repeated ones: not a single main-frame event
  // got through uncancelled.
  EXPECT_EQ(requests_for("/report?frame=main&prevented=false"), 0u);
  ASSERT_TRUE(test::request_close(x.display(), window->id));
  EXPECT_EQ(view->wait(60s), 0) << view->output();
  std::string out = view->output();
  // The start line is the program's last own line.
  std::string start_line = "INFO lumivista_webview: LumiVista WebView 시작: " + server_.url("/") + "\n";
  // The second search begins behind the start line, so any later line carrying the program's
  // logger name fails the test.
  auto at = out.find(start_line);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find("lumivista_webview", at + start_line.size()), std::string::npos) << out;
}

// A server that is down when the kiosk starts: its port refuses connections
// (bound, not listening, so nobody else takes it) until the server comes up.
TEST_F(WebViewWindowTest, APageWhoseServerWasDownAtStartIsShownOnceItComesUp) {
  // Close-on-exec matters here: a copy inherited by the web view would keep the port bound after
  // the close below, and the server could not take it.
  int reserved = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // not held by the web view
  // Zeroed, so the port is 0 and bind picks a free one, which getsockname then reads back. The
  // number is needed before the server exists because it goes into the program's address.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(reserved, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(reserved, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  const std::string page = "http://127.0.0.1:" + std::to_string(port) + "/";

  test::Xvfb x(dir_.path());
  ASSERT_TRUE(x.running()) << test::read_file(dir_ / "xvfb.log");
  // The token is there to show that the query never reaches the log.
  auto view = start(x.display(), {"--url", page + "?token=s3cret", "--windowed"});
  // Two failed loads, 5 s apart: the next attempt comes 10 s after the second.
  const std::string failed = "WARN lumivista_webview: 페이지 로드 실패 (";
  // Counts the failure lines in everything logged so far; each search starts one character past
  // the last hit.
  auto failures = [&] {
    std::string out = view->output();
    size_t n = 0;
    for (size_t at = out.find(failed); at != std::string::npos; at = out.find(failed, at + 1)) ++n;
    return n;
  };
  // With a 5-second first wait, the second failure comes some 5 seconds after the first, and the
  // third attempt is then 10 seconds away, which leaves time to bring the server up.
  ASSERT_TRUE(test::eventually([&] { return failures() >= 2; }, 60s)) << view->output();
  ::close(reserved);
  std::optional<test::FakeHttpServer> server;
  // Constructed only now, since the port is free only once the reserving socket is closed.
  server.emplace(port);
  ASSERT_EQ(server->port(), port);
  server->on("GET", "/", html(kPage));
  server->on("GET", "/frame.html", html(kFrame));
  server->on_any([](const test::RecordedRequest&) { return test::Reply::text(204, ""); });
  auto up = std::chrono::steady_clock::now();
  auto shown = [&] {
    for (const auto& r : server->requests()) {
      if (r.target == "/ready") return true;
    }
    return false;
  };
  // The pending 10-second wait fits well within this limit, even if one more attempt should fail.
  ASSERT_TRUE(test::eventually(shown, 40s)) << view->output();
  EXPECT_LT(std::chrono::steady_clock::now() - up, 40s);

  std::string out = view->output();
  // The line break straight after the address proves that it was logged without its query.
  EXPECT_NE(out.find(") — 5초 후 다시 시도: " + page + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find(") — 10초 후 다시 시도: " + page + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
  // The page is up: no attempt follows it.
  size_t attempts = failures();
  // A zero wait returning nullopt means the program is still running.
  EXPECT_EQ(view->wait(0ms), std::nullopt);
  auto window = test::find_window(x.display(), "LumiVista");
  ASSERT_TRUE(window);
  ASSERT_TRUE(test::request_close(x.display(), window->id));
  EXPECT_EQ(view->wait(60s), 0) << view->output();
  // Compared after the program has ended, so a failure logged at any time since the page came up
  // would show.
  EXPECT_EQ(failures(), attempts);
}

// Processes whose parent is `pid`.
std::vector<platform::ProcessEntry> children_of(pid_t pid) {
  // The process list is flat, so the parent is looked up for each entry; only direct children are
  // returned, not grandchildren.
  std::vector<platform::ProcessEntry> out;
  for (const auto& p : platform::list_processes()) {
    if (test::parent_of(p.pid) == pid) out.push_back(p);
  }
  return out;
}

TEST_F(WebViewWindowTest, FullScreenFromTheSettingsAndAKilledWebProcessEndsItWithOne) {
  {
    // The settings are saved by the test's own process, so its ProgramData has to point at the
    // directory the web view will read. The block limits the override to the save.
    test::ScopedEnv env("ProgramData", (dir_ / "pd").c_str());
    DisplaySettings s;
    s.webview_url = server_.url("/");
    ASSERT_TRUE(DisplaySettings::save(s).has_value());
  }
  test::Xvfb x(dir_.path());
  ASSERT_TRUE(x.running()) << test::read_file(dir_ / "xvfb.log");
  // Without arguments the address comes from the settings and the window is full screen.
  auto view = start(x.display(), {});
  auto window = test::wait_for_window(x.display(), "LumiVista", 60s);
  ASSERT_TRUE(window) << view->output();
  ASSERT_TRUE(test::eventually([&] { return requests_for("/ready") > 0; }, 60s)) << view->output();
  // The window is looked up afresh on every poll, since it can appear first and grow to the full
  // 1080 by 1920 later. The lookup comes first in the condition, so the size is read only when a
  // window was found.
  ASSERT_TRUE(test::eventually([&] { return (window = test::find_window(x.display(), "LumiVista")) &&
                                            window->width == 1080 && window->height == 1920; },
                               30s));

  std::optional<pid_t> web;
  for (const auto& p : children_of(view->pid())) {
    if (p.image_name == "WebKitWebProcess") web = p.pid;
  }
  // Must stop the test here: the kill below dereferences the pid.
  ASSERT_TRUE(web) << "no web process under " << view->pid();
  EXPECT_NE(view->output().find("INFO lumivista_webview: LumiVista WebView 시작: " + server_.url("/")),
            std::string::npos);
  ::kill(*web, SIGKILL);
  // Exit code 1 sets a lost web process apart from a window closed by the user, which gives 0.
  EXPECT_EQ(view->wait(60s), 1) << view->output();
  EXPECT_NE(view->output().find("ERROR lumivista_webview: WebView 웹 프로세스 종료됨 (crashed)"), std::string::npos)
      << view->output();
}

// A plain TEST without the fixture, so it runs even where Xvfb and xdotool are not installed.
TEST(WebViewStart, RefusesWithoutAUsableAddress) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> settings_url;
    std::string line;
  };
  const std::string missing = "ERROR lumivista_webview: URL이 설정되지 않았습니다. --url 옵션 또는 webview_url 설정 필요";
  // Without a settings_url no settings are saved. The last two rows reach the same refusal by
  // different ways: one address comes from the command line, the other from the settings, because
  // a trailing --url has no value. The file row also shows that ?x=1 is dropped from the message.
  const Case cases[] = {
      {{}, std::nullopt, missing},
      {{"--url", "--windowed"}, std::nullopt, missing},
      {{"--url", "   "}, std::nullopt, missing},
      {{"--url", ""}, "http://127.0.0.1:1/", missing},  // the settings are not read
      {{"--url", "file:///etc/passwd?x=1"}, std::nullopt,
       "ERROR lumivista_webview: URL이 http/https 가 아닙니다: file:///etc/passwd\n"},
      {{"--url"}, "javascript:alert(1)", "ERROR lumivista_webview: URL이 http/https 가 아닙니다: javascript:alert(1)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // A fresh directory for each row keeps the settings saved for one from reaching the next.
    test::TempDir dir("lv-webview-start");
    fs::path pd = dir / "pd";
    if (c.settings_url) {
      test::ScopedEnv env("ProgramData", pd.c_str());
      DisplaySettings s;
      s.webview_url = *c.settings_url;
      ASSERT_TRUE(DisplaySettings::save(s).has_value());
    }
    // No display: a refusal must come before any window is tried.
    std::vector<std::string> argv{"/usr/bin/env", "-u", "DISPLAY", kProgram.string()};
    // env -u removes a DISPLAY inherited from the session running the tests. env then replaces
    // itself with the program, so the exit code seen below is the program's own.
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    test::ChildProcess run(argv, {{"ProgramData", pd.string()}, {"NO_COLOR", "1"}}, dir.path(), dir / "run.log");
    EXPECT_EQ(run.wait(60s), 1) << run.output();
    std::string out = run.output();
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    // The start line must not appear: the address is refused before the web view reports that it
    // has started.
    EXPECT_EQ(out.find("WebView 시작"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace lumivista::webview
