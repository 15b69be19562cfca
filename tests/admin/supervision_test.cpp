// The administration service's supervision: the siblings started unless a
// copy of that program runs, whoever started it, the web-view window following the display
// mode (and started again after it ended while the mode stays WebView), and
// the settings page handed to the browser once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "admin/supervision.hpp"
#include "common/log.hpp"
#include "config/data_dir.hpp"
#include "support/child_process.hpp"
#include "support/descriptors_taken.hpp"
#include "support/temp_dir.hpp"
#include "web_admin/stub_programs.hpp"

namespace lumivista::admin {
namespace {

using namespace std::chrono_literals;
using web_admin::test::StubBin;

const std::string kPrinterExe = "lumivista-printer.exe";
const std::string kFetcherExe = "lumivista-fetcher.exe";
const std::string kWebViewExe = "lumivista-webview.exe";

TEST(StartMissingSiblings, StartsWhatNoCopyRunsOfWhoeverStartedIt) {
  StubBin bin;
  bin.add(kFetcherExe);
  bin.add(kPrinterExe);
  web_admin::WatchedProcessList list;
  list.items.emplace_back(bin.path(), "fetcher");
  list.items.emplace_back(bin.path(), "printer");

  // A printer service started by another program (it holds the printer
  // service's lock once its start is recorded): only the fetcher starts.
  auto other = std::make_unique<test::ChildProcess>(std::vector<std::string>{(bin / kPrinterExe).string()},
                                                    std::vector<std::pair<std::string, std::string>>{}, bin.path(),
                                                    bin / "other.out");
  ASSERT_TRUE(bin.wait_for_starts(kPrinterExe, 1));
  start_missing_siblings(list);
  ASSERT_TRUE(bin.wait_for_starts(kFetcherExe, 1));
  EXPECT_EQ(bin.starts(kPrinterExe).size(), 1u);
  EXPECT_TRUE(list.items[1].is_running()) << "the other program's copy counts";

  // Once it is gone the printer service starts; our running fetcher is not
  // started again.
  other.reset();
  start_missing_siblings(list);
  ASSERT_TRUE(bin.wait_for_starts(kPrinterExe, 2));
  EXPECT_EQ(bin.starts(kFetcherExe).size(), 1u);

  // A killed child is started again at the next pass.
  const pid_t first = bin.starts(kPrinterExe).at(1);
  ::kill(first, SIGKILL);
  // Its command line goes before it has ended: wait for the end itself.
  ASSERT_TRUE(test::eventually([&] { return !list.items[1].is_running(); }, 10s));
  start_missing_siblings(list);
  ASSERT_TRUE(bin.wait_for_starts(kPrinterExe, 3));
  EXPECT_EQ(bin.starts(kFetcherExe).size(), 1u);
}

TEST(ProcessWatchdog, SleepsItsIntervalBeforeEachPassAndStartsNothingOnceAskedToEnd) {
  StubBin bin;
  bin.add(kFetcherExe);
  auto list = std::make_shared<web_admin::WatchedProcessList>();
  list->items.emplace_back(bin.path(), "fetcher");
  FakeSleeper sleeper;
  int passes = 0;
  LoopOptions options{30s};
  options.sleeper = &sleeper;
  options.keep_running = [&] { return passes++ < 2; };
  run_process_watchdog(list, options);
  EXPECT_EQ(sleeper.sleeps(), (std::vector<std::chrono::milliseconds>{30s, 30s}));
  EXPECT_TRUE(bin.wait_for_starts(kFetcherExe, 1));
  EXPECT_EQ(bin.starts(kFetcherExe).size(), 1u);

  // Asked to end (SIGTERM): the next pass ends the watchdog, with the
  // fetcher gone and nothing started.
  web_admin::stop_watched_process_task(list, "fetcher");
  web_admin::finish_restarts_then_stop(list);
  passes = 0;
  run_process_watchdog(list, options);
  EXPECT_EQ(sleeper.sleeps().size(), 3u);
  EXPECT_EQ(bin.starts(kFetcherExe).size(), 1u);
}

// Runs the watcher with a fake clock: every pass of the loop first calls
// `step` with the pass number (0 before the first pause); the loop ends
// when it gives false. Web views left from earlier runs are looked for by
// `end_left` (none: not at all).
void run_watcher(const StubBin& bin, const ReloadFlag& flag, DisplayMode& mode,
                 const std::function<bool(int)>& step, std::function<void()> end_left = [] {}) {
  FakeClock clock;
  FakeSleeper sleeper(&clock);
  DisplayModeOptions options;
  options.loop.clock = &clock;
  options.loop.sleeper = &sleeper;
  options.end_webviews_left = std::move(end_left);
  int pass = 0;
  options.loop.keep_running = [&] { return step(pass++); };
  options.load_settings = [&] {
    DisplaySettings s;
    s.display_mode = mode;
    return s;
  };
  watch_display_mode(bin.path(), flag, options);
}

TEST(DisplayModeWatcher, FollowsTheModeOnlyWhenTheReloadFlagIsSet) {
  StubBin bin;
  bin.add(kWebViewExe);
  log::Capture logs;
  ReloadFlag flag = make_shared_flag(false);
  DisplayMode mode = DisplayMode::WebView;

  run_watcher(bin, flag, mode, [&](int pass) {
    switch (pass) {
      case 0:
        // WebView at start: started without a mode-change line.
        EXPECT_TRUE(bin.wait_for_starts(kWebViewExe, 1));
        EXPECT_FALSE(logs.contains("[admin] display_mode=WebView → webview 시작"));
        // A change without the flag is not noticed.
        mode = DisplayMode::Slideshow;
        return true;
      case 1:
        EXPECT_TRUE(bin.runs_stub(bin.starts(kWebViewExe).at(0), kWebViewExe));
        flag->set(true);
        return true;
      case 2: {
        // The flag was taken and the window ended.
        EXPECT_FALSE(flag->get());
        EXPECT_TRUE(logs.contains("[admin] display_mode=Slideshow → webview 종료"));
        EXPECT_FALSE(bin.runs_stub(bin.starts(kWebViewExe).at(0), kWebViewExe));
        // A save that leaves the mode changes nothing.
        flag->set(true);
        return true;
      }
      case 3:
        EXPECT_FALSE(flag->get());
        EXPECT_EQ(bin.starts(kWebViewExe).size(), 1u);
        mode = DisplayMode::WebView;
        flag->set(true);
        return true;
      default:
        EXPECT_TRUE(logs.contains("[admin] display_mode=WebView → webview 시작"));
        EXPECT_TRUE(bin.wait_for_starts(kWebViewExe, 2));
        return false;
    }
  });
  // The watcher's end takes its window along.
  EXPECT_TRUE(bin.wait_until_gone(bin.starts(kWebViewExe).at(1), kWebViewExe));
  EXPECT_EQ(logs.messages(log::Level::Info).size(), 4u) << fmt::format("{}", fmt::join(logs.messages(), "\n"));
}

// A save sets the flag while the settings cannot be read for the moment
// (no descriptor to be had): that read tells nothing of the mode, so the
// window stays up and the settings are read again at the next pass.
TEST(DisplayModeWatcher, SettingsThatCannotBeReadForTheMomentLeaveTheWindowAndAreReadAgain) {
  test::TempDir data("lv-mode-data");
  test::ScopedEnv program_data("ProgramData", data.path().c_str());
  DisplaySettings stored;
  stored.display_mode = DisplayMode::WebView;
  ASSERT_TRUE(DisplaySettings::save(stored));
  StubBin bin;
  bin.add(kWebViewExe);
  log::Capture logs;
  ReloadFlag flag = make_shared_flag(false);
  FakeClock clock;
  FakeSleeper sleeper(&clock);
  // The settings as the service reads them.
  DisplayModeOptions options;
  options.loop.clock = &clock;
  options.loop.sleeper = &sleeper;
  options.end_webviews_left = [] {};
  std::optional<test::AllDescriptorsTaken> taken;
  int pass = 0;
  options.loop.keep_running = [&] {
    switch (pass++) {
      case 0:
        EXPECT_TRUE(bin.wait_for_starts(kWebViewExe, 1));
        flag->set(true);
        taken.emplace();
        return true;
      case 1:
        taken.reset();
        EXPECT_FALSE(flag->get());
        EXPECT_TRUE(bin.runs_stub(bin.starts(kWebViewExe).at(0), kWebViewExe));
        // Slideshow by the time it reads again: the change is followed.
        stored.display_mode = DisplayMode::Slideshow;
        EXPECT_TRUE(DisplaySettings::save(stored));
        return true;
      default:
        return false;
    }
  };
  watch_display_mode(bin.path(), flag, options);
  EXPECT_EQ(pass, 3);
  EXPECT_EQ(bin.starts(kWebViewExe).size(), 1u);
  EXPECT_EQ(logs.messages(log::Level::Warn),
            std::vector<std::string>{"파일을 잠시 읽을 수 없음: " + display_settings_path().string() +
                                     " — Too many open files (os error 24)"});
  const auto said = logs.messages();
  EXPECT_EQ(std::count(said.begin(), said.end(), "[admin] display_mode=Slideshow → webview 종료"), 1);
  EXPECT_TRUE(logs.contains("파일을 다시 읽을 수 있음: " + display_settings_path().string()));
}

// A web view that ends at once (its page died, no display, an unusable
// address) is started again no sooner than 3 s after each end, and said
// once while that lasts: its first start, its first end, and its end again
// once a start stays up for three passes. Web views left from an earlier run
// are ended once, before the first start.
TEST(DisplayModeWatcher, AWebViewThatKeepsEndingIsStartedAgainThreeSecondsAfterEachEndAndSaidOnce) {
  StubBin bin;
  bin.add_without_lock(kWebViewExe);
  bin.exit_with(kWebViewExe, 1);
  log::Capture logs;
  DisplayMode mode = DisplayMode::WebView;
  std::vector<size_t> left_looked_at;  // the starts made by then
  constexpr size_t kFailing = 12;
  run_watcher(bin, make_shared_flag(false), mode, [&](int pass) {
    // The start that stays up is seen on three passes, then the watcher ends.
    if (pass > 3 * static_cast<int>(kFailing)) return pass < 3 * static_cast<int>(kFailing) + 3;
    // Passes every 2 s: an end is seen 2 s after its start, the start again
    // comes 4 s after that, so start n is made by pass 3(n-1), not before.
    const size_t n = static_cast<size_t>(pass / 3) + 1;
    EXPECT_TRUE(bin.wait_for_starts(kWebViewExe, n)) << pass;
    const auto starts = bin.starts(kWebViewExe);
    EXPECT_EQ(starts.size(), n) << pass;
    if (n <= kFailing) {
      // Let the started stub end before the pass that looks at it.
      EXPECT_TRUE(bin.wait_until_gone(starts.back(), kWebViewExe)) << pass;
      // The ends are over: the next start stays up.
      if (n == kFailing) bin.stay_up(kWebViewExe);
    }
    return true;
  }, [&] { left_looked_at.push_back(bin.starts(kWebViewExe).size()); });
  EXPECT_EQ(left_looked_at, std::vector<size_t>{0});
  const auto starts = bin.starts(kWebViewExe);
  ASSERT_EQ(starts.size(), kFailing + 1);
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{
                                 fmt::format("[admin] webview 시작 (pid={})", starts.front()),
                                 "[admin] webview 종료 감지 (exit code: 1)",
                                 fmt::format("[admin] webview 다시 실행 중 (pid={})", starts.back()),
                             }));
}

TEST(DisplayModeWatcher, AMissingWebViewIsLoggedAndNotRetriedWhileTheModeStays) {
  test::TempDir dir("lv-no-webview");
  log::Capture logs;
  FakeSleeper sleeper;
  DisplayModeOptions options;
  options.loop.sleeper = &sleeper;
  int pass = 0;
  options.loop.keep_running = [&] { return pass++ < 3; };
  options.end_webviews_left = [] {};
  options.load_settings = [] {
    DisplaySettings s;
    s.display_mode = DisplayMode::WebView;
    return s;
  };
  watch_display_mode(dir.path(), make_shared_flag(false), options);
  const std::string line = "[admin] lumivista-webview.exe 없음: " + (dir.path() / kWebViewExe).string();
  EXPECT_EQ(logs.messages(log::Level::Warn), std::vector<std::string>{line});
}

TEST(SettingsPageOpener, HandsTheAddressToTheBrowserOnceAfterItsDelay) {
  test::TempDir dir("lv-xdg-open");
  const auto record = dir.path() / "opened";
  test::write_file(dir.path() / "xdg-open", "#!/bin/sh\necho \"$@\" >> '" + record.string() + "'\n");
  std::filesystem::permissions(dir.path() / "xdg-open", std::filesystem::perms::owner_all);
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
  FakeSleeper sleeper;
  open_settings_page("http://localhost:18099/settings", sleeper);
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(sleeper.sleeps(), std::vector<std::chrono::milliseconds>{1500ms});
  EXPECT_TRUE(test::eventually([&] { return test::read_file(record) == "http://localhost:18099/settings\n"; }, 10s))
      << test::read_file(record);
}

}  // namespace
}  // namespace lumivista::admin
