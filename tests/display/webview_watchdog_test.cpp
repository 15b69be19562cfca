// The web-view watchdog against a stub lumivista-webview.exe: a shell script
// in a temporary folder that records each start ("<pid> <arguments>") and
// then either ends at once (the first start, when asked) or stays up.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <unistd.h>


#include "common/log.hpp"
#include "config/data_dir.hpp"
#include "display/webview_watchdog.hpp"
#include "support/child_process.hpp"
#include "support/descriptors_taken.hpp"
#include "support/temp_dir.hpp"

namespace lumivista::display {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The final exec keeps the shell's process id, so the pid written as $$ is still that of the
// running stub and a signal sent to it reaches the sleep itself. The "exited" marker makes
// "exit-first" work once: the first start leaves it behind, and later starts find it and stay up.
constexpr const char* kStub = R"(#!/bin/sh
dir=$(dirname "$0")
echo "$$ $*" >> "$dir/starts.log"
if [ -e "$dir/exit-first" ] && [ ! -e "$dir/exited" ]; then : > "$dir/exited"; exit 0; fi
exec sleep 30
)";

struct Start {
  pid_t pid;
  std::string args;
};

// Records every wait; runs a hook on each one.
class HookSleeper : public Sleeper {
 public:
  // Called after the wait is recorded and the lock released, so a hook may call sleeps() without a
  // deadlock. Nothing really sleeps here, so a watchdog using this class runs through its waits at
  // once.
  std::function<void(std::chrono::milliseconds)> hook;
  void sleep_for(std::chrono::milliseconds d) override {
    {
      std::lock_guard l(m_);
      sleeps_.push_back(d);
    }
    if (hook) hook(d);
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard l(m_);
    return sleeps_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

class WebViewWatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stub_ = dir_ / "lumivista-webview.exe";
    test::write_file(stub_, kStub);
    ::chmod(stub_.c_str(), 0755);
  }

  void TearDown() override {
    // A child that the watchdog left running would be a fault; end it, but
    // only while it is still a child of this process.
    for (const auto& s : starts()) {
      // The log also holds pids of stubs that ended long ago, and the system may have given such a
      // number to another process; hence the parent check before the signal.
      if (is_our_child(s.pid)) ::kill(s.pid, SIGKILL);
    }
  }

  static bool is_our_child(pid_t pid) { return test::parent_of(pid) == ::getpid(); }

  std::vector<Start> starts() const {
    std::vector<Start> out;
    std::istringstream in(test::read_file(dir_ / "starts.log"));
    std::string line;
    while (std::getline(in, line)) {
      auto space = line.find(' ');
      out.push_back({static_cast<pid_t>(std::stol(line.substr(0, space))),
                     space == std::string::npos ? std::string() : line.substr(space + 1)});
    }
    return out;
  }

  // Waits (up to 10 s) until the stub has recorded n starts.
  bool wait_for_starts(size_t n) const {
    // The stub writes its line some time after the watchdog has launched it, so a test has to poll
    // the log rather than count starts right away.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (starts().size() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // Signal 0 delivers nothing and only tests whether the pid exists. An ended child that nobody
  // has waited for still exists as a zombie, so true means that it was reaped as well.
  static bool wait_until_gone(pid_t pid) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (::kill(pid, 0) == 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // The counterpart of a plain DisplaySettings{}, which the tests hand back to make the watchdog
  // see slideshow mode and leave.
  static DisplaySettings webview(std::string url) {
    DisplaySettings s;
    s.display_mode = DisplayMode::WebView;
    s.webview_url = std::move(url);
    return s;
  }

  WebViewWatchdogOptions options(Sleeper& sleeper) {
    WebViewWatchdogOptions o;
    o.exe_dir = dir_.path();
    o.program_args = std::vector<std::string>{"lumivista-display.exe", "--windowed"};
    // All five values differ, so a recorded sleep tells which wait it was: 11 ms comes before each
    // settings check, 12 ms after a changed address, 14 ms after a failed start and 15 ms after
    // ending a leftover web view.
    o.waits = {11ms, 13ms, 12ms, 14ms, 15ms};
    o.sleeper = &sleeper;
    o.is_running = [](std::string_view) { return false; };
    // With is_running answering false there is nothing to end, so any call here is a failure. A
    // test that wants a leftover web view replaces both functions.
    o.kill_by_name = [](std::string_view) { ADD_FAILURE() << "nothing to kill"; };
    return o;
  }

  test::TempDir dir_{"lv-webview"};
  fs::path stub_;
};

TEST_F(WebViewWatchdogTest, RestartsAnEndedWebViewAndEndsOnSlideshow) {
  test::write_file(dir_ / "exit-first", "");
  log::Capture capture;
  int calls = 0;
  // Real, short waits: the first child really ends and must be noticed.
  struct ShortSleeper : Sleeper {
    void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  } sleeper;
  auto o = options(sleeper);
  o.load_settings = [&] {
    // Keeps a broken restart from hanging the test: at 11 ms a check, 5000 checks are roughly 55
    // seconds, after which slideshow settings let the watchdog return.
    if (++calls > 5000) {
      ADD_FAILURE() << "no restart seen";
      return DisplaySettings{};
    }
    // WebView mode lasts until the second start is in the log, so the switch to slideshow cannot
    // come before the restart under test.
    return starts().size() < 2 ? webview("http://kiosk.test/a") : DisplaySettings{};
  };

  run_webview_watchdog(webview("http://kiosk.test/a"), o);

  auto s = starts();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].args, "--url http://kiosk.test/a --windowed");
  EXPECT_EQ(s[1].args, "--url http://kiosk.test/a --windowed");
  // The message speaks of 3 seconds although no wait in these options is longer than 15 ms: its
  // wording does not follow the configured waits.
  EXPECT_EQ(capture.messages(log::Level::Warn), std::vector<std::string>{"WebView 프로세스 종료 감지 → 3초 후 재시작"});
  auto info = capture.messages(log::Level::Info);
  // At least four messages keep the two checked from the front apart from the two checked from the
  // back, and keep size() - 2 from wrapping below zero.
  ASSERT_GE(info.size(), 4u);
  EXPECT_EQ(info[0], "WebView 프로세스 시작: http://kiosk.test/a");
  EXPECT_EQ(info[1], "WebView 프로세스 시작: http://kiosk.test/a");
  EXPECT_EQ(info[info.size() - 2], "Slideshow 모드 전환 감지 → WebView 종료");
  EXPECT_EQ(info.back(), "WebView 워치독 종료 — display 종료");
  // The running web view is ended when the watchdog leaves.
  EXPECT_TRUE(wait_until_gone(s[1].pid));
}

// The display program's pause stops the watchdog from another thread: its
// wait ends at once, the web view is ended and the watchdog returns, the mode
// still being WebView.
TEST_F(WebViewWatchdogTest, AStopFromAnotherThreadEndsTheWebViewAndReturnsAtOnce) {
  log::Capture capture;
  HookSleeper unused;
  StopToken stop;
  auto o = options(unused);
  // Far longer than the 10 s limit checked below, so the test passes only if the stop cuts this
  // wait short.
  o.waits.check = 60s;
  o.stop = &stop;
  // The mode never changes, which leaves the stop token as the only way out of the watchdog.
  o.load_settings = [&] { return webview("http://a.test"); };
  std::thread pause([&] {
    ASSERT_TRUE(wait_for_starts(1));
    stop.stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  run_webview_watchdog(webview("http://a.test"), o);
  pause.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(unused.sleeps().empty()) << "the stop token is the sleeper";
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_TRUE(wait_until_gone(starts()[0].pid));
  EXPECT_EQ(capture.messages(log::Level::Info).back(), "WebView 워치독 종료 — display 종료");
}

// The five records go: same address, no restart; empty address, ignored; the first address again,
// still the current one, so no restart; a new address, restart; slideshow, end. That makes five 11
// ms checks, with one 12 ms wait between the fourth and the fifth.
TEST_F(WebViewWatchdogTest, RestartsOnlyForANewNonEmptyAddress) {
  log::Capture capture;
  HookSleeper sleeper;
  // One settings record per check; the child stays up throughout.
  std::vector<DisplaySettings> seen{webview("http://a.test"), webview(""), webview("http://a.test"),
                                    webview("http://b.test"), DisplaySettings{}};
  size_t call = 0;
  auto o = options(sleeper);
  o.program_args = std::vector<std::string>{"lumivista-display.exe"};
  o.load_settings = [&] {
    // As the sleeper returns at once, the watchdog could otherwise end a stub before it has
    // written its line. Calls 0 to 3 wait for the first start, call 4 for the second one.
    EXPECT_TRUE(wait_for_starts(call < 4 ? 1 : 2));
    return call < seen.size() ? seen[call++] : DisplaySettings{};
  };

  run_webview_watchdog(webview("http://a.test"), o);

  EXPECT_EQ(call, seen.size());
  auto s = starts();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].args, "--url http://a.test");
  EXPECT_EQ(s[1].args, "--url http://b.test");
  EXPECT_TRUE(capture.contains("WebView URL 변경: http://a.test → http://b.test"));
  EXPECT_EQ(sleeper.sleeps(), (std::vector<std::chrono::milliseconds>{11ms, 11ms, 11ms, 11ms, 12ms, 11ms}));
  EXPECT_TRUE(wait_until_gone(s[0].pid));
  EXPECT_TRUE(wait_until_gone(s[1].pid));
}

// Settings that cannot be read for the moment (no descriptor to be had)
// tell nothing of the mode: that check leaves the web view up, and the next
// one reads the file again.
TEST_F(WebViewWatchdogTest, SettingsThatCannotBeReadForTheMomentLeaveTheWebViewUp) {
  test::TempDir data("lv-webview-data");
  test::ScopedEnv program_data("ProgramData", data.path().c_str());
  ASSERT_TRUE(DisplaySettings::save(webview("http://a.test")));
  // Created after the first save, so only the save made in the hook appears among the expected
  // messages.
  log::Capture capture;
  HookSleeper sleeper;
  std::optional<test::AllDescriptorsTaken> taken;
  int checks = 0;
  // Runs just before each settings read. Check 1 takes all descriptors, so the read fails; check 2
  // frees them, and the read finds WebView again; check 3 saves slideshow settings, which that
  // same check reads, ending the watchdog.
  sleeper.hook = [&](std::chrono::milliseconds d) {
    if (d != 11ms) return;
    switch (++checks) {
      case 1:
        // Has to come before the descriptors are taken, because reading the stub's log needs one
        // too.
        ASSERT_TRUE(wait_for_starts(1));
        taken.emplace();
        break;
      case 2:
        taken.reset();
        break;
      default:
        ASSERT_TRUE(DisplaySettings::save(DisplaySettings{}));
    }
  };
  // The settings as the program reads them.
  run_webview_watchdog(webview("http://a.test"), options(sleeper));

  EXPECT_EQ(checks, 3);
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_EQ(capture.messages(log::Level::Warn),
            std::vector<std::string>{"파일을 잠시 읽을 수 없음: " + display_settings_path().string() +
                                     " — Too many open files (os error 24)"});
  EXPECT_EQ(capture.messages(log::Level::Info),
            (std::vector<std::string>{"WebView 프로세스 시작: http://a.test",
                                      "파일을 다시 읽을 수 있음: " + display_settings_path().string(),
                                      "설정 저장: " + display_settings_path().string(),
                                      "Slideshow 모드 전환 감지 → WebView 종료", "WebView 워치독 종료 — display 종료"}));
  EXPECT_TRUE(wait_until_gone(starts()[0].pid));
}

// The order is what counts: end the old process by name, wait 15 ms, then start the new one. The
// empty log inside kill_by_name proves the first half, the recorded sleeps the rest.
TEST_F(WebViewWatchdogTest, EndsAWebViewLeftFromAnEarlierRunFirst) {
  HookSleeper sleeper;
  std::vector<std::string> killed;
  auto o = options(sleeper);
  o.is_running = [](std::string_view name) { return name == "lumivista-webview.exe"; };
  o.kill_by_name = [&](std::string_view name) {
    EXPECT_TRUE(starts().empty()) << "killed before the first start";
    killed.emplace_back(name);
  };
  o.load_settings = [&] {
    EXPECT_TRUE(wait_for_starts(1));
    return DisplaySettings{};
  };

  run_webview_watchdog(webview("http://a.test"), o);

  EXPECT_EQ(killed, std::vector<std::string>{"lumivista-webview.exe"});
  EXPECT_EQ(sleeper.sleeps(), (std::vector<std::chrono::milliseconds>{15ms, 11ms}));
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(WebViewWatchdogTest, RetriesAFailingStartWithTheSameAddressWithoutReadingSettings) {
  ::chmod(stub_.c_str(), 0644);  // exists but cannot be started
  log::Capture capture;
  HookSleeper sleeper;
  int failures = 0;
  sleeper.hook = [&](std::chrono::milliseconds d) {
    // Only the 14 ms retry waits are counted. The second one makes the stub executable again, so
    // the first two attempts fail and the third succeeds, which gives the sleeps 14, 14 and 11.
    if (d == 14ms && ++failures == 2) ::chmod(stub_.c_str(), 0755);
  };
  int loads = 0;
  auto o = options(sleeper);
  o.load_settings = [&] {
    ++loads;
    EXPECT_TRUE(wait_for_starts(1));
    return DisplaySettings{};
  };

  run_webview_watchdog(webview("http://a.test"), o);

  auto errors = capture.messages(log::Level::Error);
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& e : errors) {
    EXPECT_TRUE(e.starts_with("WebView 실행 실패: ") && e.ends_with(" — 30초 후 재시도")) << e;
  }
  EXPECT_EQ(sleeper.sleeps(), (std::vector<std::chrono::milliseconds>{14ms, 14ms, 11ms}));
  // The single read belongs to the check after the successful start; a read between the retries
  // would raise the count.
  EXPECT_EQ(loads, 1);
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_EQ(starts()[0].args, "--url http://a.test --windowed");
  EXPECT_EQ(capture.messages(log::Level::Info).front(), "WebView 프로세스 시작: http://a.test");
}

// Unlike a stub that exists but cannot be started, a missing one is not retried: one error is
// logged, with no wait and no settings read.
TEST_F(WebViewWatchdogTest, MissingExecutableEndsAtOnce) {
  fs::remove(stub_);
  log::Capture capture;
  HookSleeper sleeper;
  auto o = options(sleeper);
  o.load_settings = [] {
    ADD_FAILURE() << "settings read";
    return DisplaySettings{};
  };

  run_webview_watchdog(webview("http://a.test"), o);

  EXPECT_EQ(capture.messages(log::Level::Error),
            std::vector<std::string>{"lumivista-webview.exe 없음: " + stub_.string()});
  EXPECT_EQ(capture.messages(log::Level::Info), std::vector<std::string>{"WebView 워치독 종료 — display 종료"});
  EXPECT_TRUE(sleeper.sleeps().empty());
}

}  // namespace
}  // namespace lumivista::display
