// Run mode with real waits (short ones injected) and real children: a fake
// updater that reports replaced files, a fake display that ends after 0.3 s
// and is restarted, and the launcher program's own pause and resume, run from
// the same folder, ending a long-running display and bringing it back.
// Then the launcher program on a private X server with Shift held.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "launcher/run_mode.hpp"
#include "launcher/run_mode_fixture.hpp"
#include "platform/keyboard.hpp"
#include "platform/process.hpp"
#include "platform/winlogon.hpp"
#include "support/child_process.hpp"
#include "support/own_pids.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace lumivista::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lumivista::test::eventually;
using lumivista::test::read_file;
using lumivista::test::write_file;
using test::LauncherFolder;
using test::StoppableSleeper;
using test::Stopped;
using test::Messages;
using test::messages_without_pid;

// The run mode on a thread of its own, stopped at the end of the test.
class RunningLauncher {
 public:
  RunningLauncher(LauncherFolder& f, RunTimings timings) : folder_(f) {
    RunModeOptions o = f.options(sleeper_, echo_);
    o.timings = timings;
    options_ = o;
    thread_ = std::thread([this] {
      try {
        run_mode(options_);
      } catch (const Stopped&) {
      }
    });
  }
  ~RunningLauncher() {
    sleeper_.stop();
    // The run mode may be waiting for a display: end the ones it started.
    for (pid_t pid : display_pids()) ::kill(pid, SIGKILL);
    thread_.join();
  }
  std::vector<pid_t> display_pids() const {
    std::vector<pid_t> out;
    for (const auto& m : folder_.messages()) {
      if (m.starts_with("display PID=")) out.push_back(std::stoi(m.substr(12)));
    }
    return out;
  }
  size_t count(const std::string& message) const {
    auto m = folder_.messages();
    return static_cast<size_t>(std::count(m.begin(), m.end(), message));
  }

 private:
  LauncherFolder& folder_;
  StoppableSleeper sleeper_;
  std::ostringstream echo_;
  RunModeOptions options_;
  std::thread thread_;
};

RunTimings fast() {
  RunTimings t;
  t.shift_pause = 10ms;
  t.restart_delay = 200ms;
  t.pause_recheck = 100ms;
  t.idle_step = 100ms;
  return t;
}

TEST(RunModeEndToEnd, RunsTheUpdaterThenRestartsADisplayThatEnds) {
  LauncherFolder f;
  f.add_program("lumivista-updater.exe", 0, 10);
  f.add_program("lumivista-display.exe", 300, 3);
  RunningLauncher launcher(f, fast());
  ASSERT_TRUE(eventually([&] { return launcher.count("display 프로세스 시작") >= 2; }, 20s)) << read_file(f.log());
  Messages got = messages_without_pid(f, 12);
  Messages want = {"launcher 시작",
                   "Shift 키 감지 대기 (3초)...",
                   "업데이트 확인 중...",
                   "업데이트 적용됨 — 새 버전으로 기동",
                   "watchdog 시작: " + (f.dir() / "lumivista-display.exe").string() + " []",
                   "display 프로세스 시작",
                   "display PID=*",
                   "display 종료 (PID=*, status=exit code: 3)",
                   "5초 후 재시작...",
                   "display 프로세스 시작"};
  got.resize(want.size());
  EXPECT_EQ(got, want);
  EXPECT_EQ(f.starts("lumivista-updater.exe").size(), 1u);
}

platform::Output run_launcher(const fs::path& launcher, const char* subcommand) {
  auto out = platform::run(platform::Command(launcher.string()).arg(subcommand), 30s);
  EXPECT_TRUE(out.has_value()) << out.error().full();
  return out.value_or(platform::Output{});
}

TEST(RunModeEndToEnd, PauseEndsTheDisplayAndResumeBringsItBack) {
  LUMIVISTA_SKIP_UNLESS_OWN_PIDS();
  LauncherFolder f;
  f.add_program("lumivista-display.exe", 600000, 0);
  fs::path launcher = f.dir() / "lumivista-launcher.exe";
  fs::copy_file(fs::path(LUMIVISTA_BIN_DIR) / "lumivista-launcher.exe", launcher);
  RunningLauncher running(f, fast());
  ASSERT_TRUE(eventually([&] { return running.display_pids().size() == 1; }, 20s)) << read_file(f.log());
  pid_t first = running.display_pids()[0];

  platform::Output paused = run_launcher(launcher, "pause");
  EXPECT_EQ(paused.status.code, 0);
  EXPECT_EQ(paused.stdout_bytes,
            "일시정지 활성화: " + f.marker().string() + "\ndisplay 프로세스 종료 요청 완료\n");
  EXPECT_TRUE(fs::exists(f.marker()));
  ASSERT_TRUE(eventually([&] { return running.count("일시정지 상태 — display 시작 건너뜀") == 1; }, 10s))
      << read_file(f.log());
  auto messages = f.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "display 종료 (PID=" + std::to_string(first) + ", status=signal: 9 (SIGKILL))"),
            messages.end())
      << read_file(f.log());
  // Several re-checks later: still the one line, and no display started.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(running.count("일시정지 상태 — display 시작 건너뜀"), 1u);
  EXPECT_EQ(running.display_pids().size(), 1u);

  platform::Output resumed = run_launcher(launcher, "resume");
  EXPECT_EQ(resumed.status.code, 0);
  EXPECT_EQ(resumed.stdout_bytes, "일시정지 해제: watchdog가 display를 재시작합니다.\n");
  ASSERT_TRUE(eventually([&] { return running.display_pids().size() == 2; }, 10s)) << read_file(f.log());
  EXPECT_EQ(running.count("일시정지 해제 — display 재시작"), 1u);
  EXPECT_EQ(::kill(running.display_pids()[1], 0), 0);
}

// The launcher program on a private X server (its own display number, so it
// never meets another test's) with Shift held by xdotool, which stays on: the
// X server lets a key go when the client that pressed it leaves.
TEST(RunModeUnderX, ShiftHeldAtStartRestoresExplorerAsTheShell) {
  if (!lumivista::test::have_programs({"Xvfb", "xdotool"})) GTEST_SKIP() << "Xvfb and xdotool are needed";
  LauncherFolder f;
  f.add_program("lumivista-updater.exe", 0, 10);
  f.add_program("lumivista-display.exe", 0, 0);
  f.add_program("explorer.exe", 0, 0);
  fs::path launcher = f.dir() / "lumivista-launcher.exe";
  fs::copy_file(fs::path(LUMIVISTA_BIN_DIR) / "lumivista-launcher.exe", launcher);
  {
    auto key = platform::WinlogonKey::open_for_write(f.store());
    ASSERT_TRUE(key.has_value());
    ASSERT_TRUE(key->set_string("Shell", launcher.string()).has_value());
  }
  fs::path work = f.dir().parent_path();
  lumivista::test::Xvfb x(work, "640x480x24");
  ASSERT_TRUE(x.running()) << read_file(work / "xvfb.log");
  lumivista::test::ChildProcess held(
      {platform::find_program("xdotool")->string(), "keydown", "Shift_L", "sleep", "30", "keyup", "Shift_L"},
      {{"DISPLAY", x.display()}}, work, work / "xdotool.out");
  {
    lumivista::test::ScopedEnv display("DISPLAY", x.display().c_str());
    auto keys = platform::KeyGrab::install({});
    ASSERT_TRUE(keys.has_value()) << keys.error().full();
    ASSERT_TRUE(eventually([&] { return (*keys)->any_held({platform::Key::LeftShift}); }, 10s))
        << read_file(work / "xdotool.out");
  }

  lumivista::test::ChildProcess running({launcher.string()},
                                        {{"DISPLAY", x.display()}, {platform::kWinlogonStoreVariable, f.store().string()}},
                                        work, work / "launcher.out");
  ASSERT_TRUE(eventually([&] { return f.messages().size() >= 4 && f.starts("explorer.exe").size() == 1; }, 15s))
      << read_file(work / "launcher.out");
  Messages want = {"launcher 시작", "Shift 키 감지 대기 (3초)...", "Shift 키 감지 — explorer.exe 복구 모드",
                   "레지스트리 Shell → explorer.exe 복원 완료"};
  EXPECT_EQ(f.messages(), want) << read_file(work / "launcher.out");
  EXPECT_EQ(platform::read_winlogon_value("Shell", f.store()).value(), "explorer.exe");
  EXPECT_EQ(f.starts("lumivista-updater.exe").size(), 0u);
  EXPECT_EQ(f.starts("lumivista-display.exe").size(), 0u);
  EXPECT_EQ(running.wait(0ms), std::nullopt);  // idling, not ended
}

}  // namespace
}  // namespace lumivista::launcher
