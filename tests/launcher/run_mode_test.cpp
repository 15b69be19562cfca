// Run mode step by step in this process, with a scripted sleeper (no real
// waits) and stand-in programs: the log, the Shift watch and recovery, the
// updater's outcomes, the missing display and the watchdog's pause rules.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "common/log.hpp"
#include "launcher/run_mode.hpp"
#include "launcher/run_mode_fixture.hpp"
#include "platform/program_lock.hpp"
#include "platform/winlogon.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace lumivista::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lumivista::test::read_file;
using lumivista::test::write_file;
using test::LauncherFolder;
using test::ScriptedSleeper;
using test::Stopped;
using test::Messages;
using test::messages_without_pid;

void run_until_stopped(const RunModeOptions& o) {
  try {
    run_mode(o);
  } catch (const Stopped&) {
  }
}

// Run mode without its Shift watch, until the sleeper stops it.
void run_without_the_shift_watch(const LauncherFolder& f, Sleeper& sleeper) {
  std::ostringstream echo;
  auto o = f.options(sleeper, echo);
  // Zero checks drop the 300 ms sleeps, so sleep numbers in the callbacks start after the Shift
  // watch. The line announcing the watch is still logged, which is why the expected messages keep
  // it.
  o.timings.shift_checks = 0;
  run_until_stopped(o);
}

// Stops at the first sleep of this length.
void stop_at(ScriptedSleeper& s, std::chrono::milliseconds d) {
  // The length is captured by value because the callback outlives this call. ScriptedSleeper
  // records a sleep before running the callback, so the stopping sleep is the last entry in
  // `sleeps`. A run that never asks for exactly this length is not stopped.
  s.on_sleep = [d](std::chrono::milliseconds got, size_t) {
    if (got == d) throw Stopped{};
  };
}

TEST(LauncherLog, LinesCarryUnixSecondsAndGoToTheEchoEvenWhenTheFileCannotBeWritten) {
  using std::chrono::system_clock;
  // The 999 ms are cut off, not rounded up to the next second.
  EXPECT_EQ(log_line_text(system_clock::time_point(1'700'000'000s + 999ms), "msg"), "[1700000000] msg\n");
  // A time before the epoch is written as 0, not as a negative number.
  EXPECT_EQ(log_line_text(system_clock::time_point(-5s), "early"), "[0] early\n");

  lumivista::test::TempDir tmp;
  FakeClock clock;
  std::ostringstream echo;
  // The folder `missing` is never created, so the file cannot be opened; the line must still reach
  // the echo.
  log_line(tmp / "missing" / "launcher.log", "한 줄", clock, echo);
  EXPECT_EQ(echo.str(), "[1700000000] 한 줄\n");
}

TEST(LauncherLog, ALogOverOneMebibyteIsEmptiedBeforeTheNextLine) {
  lumivista::test::TempDir tmp;
  FakeClock clock;
  std::ostringstream echo;
  fs::path log = tmp / "launcher.log";
  // Exactly at the limit is not yet over it, so the first line is appended: the file becomes the
  // limit plus 18 bytes. Only the second call finds it too large and empties it before writing,
  // which leaves that one line.
  write_file(log, std::string(kLogSizeLimit, 'x'));
  log_line(log, "kept", clock, echo);
  EXPECT_EQ(fs::file_size(log), kLogSizeLimit + std::string("[1700000000] kept\n").size());
  log_line(log, "emptied", clock, echo);  // now over the limit
  EXPECT_EQ(read_file(log), "[1700000000] emptied\n");
}

TEST(LauncherLog, ExitStatusTexts) {
  EXPECT_EQ(exit_code_text(1), "exit code: 1");
  EXPECT_EQ(exit_code_text(0), "exit code: 0");
  // A code with its top bit set, negative as a signed 32-bit number, is written in hexadecimal.
  // The largest code without that bit, 0x7fffffff, is still decimal.
  EXPECT_EQ(exit_code_text(0xC0000005u), "exit code: 0xc0000005");
  EXPECT_EQ(exit_code_text(0x7fffffffu), "exit code: 2147483647");
}

TEST(RunMode, ShiftHeldAtTheFirstCheckRestoresExplorerAndStartsNothingElse) {
  LauncherFolder f;
  f.add_program("lumivista-updater.exe", 0, 10);
  f.add_program("lumivista-display.exe", 0, 0);
  f.add_program("explorer.exe", 0, 0);
  ScriptedSleeper sleeper;
  // After a recovery the launcher idles in 60 s sleeps, so the first of them marks the recovery as
  // finished.
  stop_at(sleeper, 60s);
  std::ostringstream echo;
  auto o = f.options(sleeper, echo);
  FakeClock clock;
  o.clock = &clock;
  o.shift_down = [] { return true; };
  run_until_stopped(o);

  Messages want = {"launcher 시작", "Shift 키 감지 대기 (3초)...", "Shift 키 감지 — explorer.exe 복구 모드",
                   "레지스트리 Shell → explorer.exe 복원 완료"};
  EXPECT_EQ(f.messages(), want);
  EXPECT_EQ(sleeper.sleeps, std::vector<std::chrono::milliseconds>{60s});  // no 300 ms pause first
  EXPECT_EQ(platform::read_winlogon_value("Shell", f.store()).value(), "explorer.exe");
  // The launcher does not wait for explorer.exe, so its record of the start may appear only after
  // the run has been stopped.
  EXPECT_TRUE(lumivista::test::eventually([&] { return f.starts("explorer.exe").size() == 1; }, 5s));
  EXPECT_EQ(f.starts("lumivista-updater.exe").size(), 0u);
  EXPECT_EQ(f.starts("lumivista-display.exe").size(), 0u);
  // Each log line goes to the file and the echo alike, time stamp included, so the two texts match
  // byte for byte.
  EXPECT_EQ(echo.str(), read_file(f.log()));
}

TEST(RunMode, ARecoveryThatCannotWriteTheShellSaysSoAndStillStartsExplorer) {
  LauncherFolder f;
  f.add_program("explorer.exe", 0, 0);
  // Opening the key for writing then fails, and the log reports that as error 5, access denied.
  fs::create_directories(f.store());  // a folder in the store's place
  ScriptedSleeper sleeper;
  stop_at(sleeper, 60s);
  std::ostringstream echo;
  auto o = f.options(sleeper, echo);
  o.shift_down = [] { return true; };
  run_until_stopped(o);
  EXPECT_EQ(f.messages().back(), "레지스트리 복원 실패: 레지스트리 키 열기 실패 (관리자 권한 필요): WIN32_ERROR(5)");
  // The failed registry write must not cost the user a desktop: explorer.exe is started all the
  // same.
  EXPECT_TRUE(lumivista::test::eventually([&] { return f.starts("explorer.exe").size() == 1; }, 5s));
}

TEST(RunMode, ShiftAfterTheTenthCheckHasNoEffect) {
  LauncherFolder f;
  f.add_program("lumivista-display.exe", 0, 0);  // not tried: --display-path names another
  ScriptedSleeper sleeper;
  stop_at(sleeper, 60s);
  std::ostringstream echo;
  auto o = f.options(sleeper, echo);
  o.display_path = (f.dir() / "absent.exe").string();
  int checks = 0;
  // Reports Shift as held only from the eleventh call on. The count below shows that this call
  // never comes.
  o.shift_down = [&] { return ++checks > 10; };
  run_until_stopped(o);
  EXPECT_EQ(checks, 10);
  // Ten checks with 300 ms after each make the 3 seconds the log line announces. The 60 s that
  // follow are the idle after the fallback.
  std::vector<std::chrono::milliseconds> want(10, 300ms);
  want.push_back(60s);
  EXPECT_EQ(sleeper.sleeps, want);
  // No updater here: no update line; the display is missing: the fallback.
  Messages lines = {"launcher 시작", "Shift 키 감지 대기 (3초)...",
                    "ERROR: display 바이너리 없음: " + (f.dir() / "absent.exe").string(), "explorer.exe 폴백 실행"};
  EXPECT_EQ(f.messages(), lines);
  EXPECT_EQ(f.starts("lumivista-display.exe").size(), 0u);
}

TEST(RunMode, WithoutADisplayNoShiftIsSeen) {
  lumivista::test::ScopedEnv no_display("DISPLAY", nullptr);
  LauncherFolder f;
  ScriptedSleeper sleeper;
  stop_at(sleeper, 60s);
  std::ostringstream echo;
  auto o = f.options(sleeper, echo);
  // Without a function of the test's own, run mode reads the keys itself. With no X server to ask,
  // that has to count as not held, so all ten checks pass and the run goes on.
  o.shift_down = nullptr;  // the X key state itself
  run_until_stopped(o);
  std::vector<std::chrono::milliseconds> want(10, 300ms);
  want.push_back(60s);
  EXPECT_EQ(sleeper.sleeps, want);
  EXPECT_EQ(f.messages().at(2), "ERROR: display 바이너리 없음: " + (f.dir() / "lumivista-display.exe").string());
}

TEST(RunMode, TheUpdatersExitCodeDecidesItsLine) {
  // Only 10 means that files were replaced. Code 1 gets the same line as 0, and neither keeps the
  // launcher from going on.
  struct Case {
    int code;
    const char* line;
  } cases[] = {{10, "업데이트 적용됨 — 새 버전으로 기동"}, {0, "업데이트 확인 완료(변경 없음)"},
               {1, "업데이트 확인 완료(변경 없음)"}};
  // Up to the fallback idle (no display here).
  auto run = [](LauncherFolder& f) {
    // The sleeper may be local to the lambda, since the run is over before the messages are
    // returned.
    ScriptedSleeper sleeper;
    stop_at(sleeper, 60s);
    run_without_the_shift_watch(f, sleeper);
    return f.messages();
  };
  for (const auto& c : cases) {
    LauncherFolder f;
    f.add_program("lumivista-updater.exe", 0, c.code);
    auto m = run(f);
    // Guards the indexes below: entries 0 and 1 are the start and Shift lines, 2 the check and 3
    // its outcome.
    ASSERT_GE(m.size(), 4u);
    EXPECT_EQ(m[2], "업데이트 확인 중...") << c.code;
    EXPECT_EQ(m[3], c.line) << c.code;
    // One empty string stands for one start without arguments; an empty vector would mean no start
    // at all.
    EXPECT_EQ(f.starts("lumivista-updater.exe"), std::vector<std::string>{""}) << c.code;  // no arguments
  }
  // An updater that cannot be started.
  LauncherFolder f;
  write_file(f.dir() / "lumivista-updater.exe", "not a program");
  // With no execute bit set, starting the file fails with EACCES, number 13 on Linux, even for
  // root. The launcher logs that and carries on.
  fs::permissions(f.dir() / "lumivista-updater.exe", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(run(f)[3], "업데이트 실행 실패(무시): Permission denied (os error 13)");
}

// The order of choice is the updater's own file, then `.old`, then `.new`. With both leftovers
// present `.old` runs, and neither is touched while the real file exists.
TEST(RunMode, WithoutItsUpdaterFileTheCopyACutRunLeftIsRun) {
  struct Case {
    std::vector<std::string> present;
    std::string ran;  // empty: none, and no update line at all
  } cases[] = {
      {{"lumivista-updater.exe.old"}, "lumivista-updater.exe.old"},
      {{"lumivista-updater.exe.new"}, "lumivista-updater.exe.new"},
      {{"lumivista-updater.exe.new", "lumivista-updater.exe.old"}, "lumivista-updater.exe.old"},
      {{"lumivista-updater.exe", "lumivista-updater.exe.old"}, "lumivista-updater.exe"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.present));
    LauncherFolder f;
    for (const auto& name : c.present) f.add_program(name, 0, 0);
    ScriptedSleeper sleeper;
    stop_at(sleeper, 60s);  // the fallback idle: no display here
    run_without_the_shift_watch(f, sleeper);
    Messages want = {"launcher 시작", "Shift 키 감지 대기 (3초)..."};
    if (c.ran == "lumivista-updater.exe") {
      want.insert(want.end(), {"업데이트 확인 중...", "업데이트 확인 완료(변경 없음)"});
    } else if (!c.ran.empty()) {
      // A leftover copy adds one line naming it before the usual two; the updater's own file adds
      // none.
      want.insert(want.end(), {"업데이트 프로그램 없음 — " + c.ran + " 실행", "업데이트 확인 중...",
                               "업데이트 확인 완료(변경 없음)"});
    }
    want.push_back("ERROR: display 바이너리 없음: " + (f.dir() / "lumivista-display.exe").string());
    want.push_back("explorer.exe 폴백 실행");
    EXPECT_EQ(f.messages(), want);
    // Exactly one start of the chosen file and none of the others, so a second candidate is not
    // tried after the first.
    for (const auto& name : c.present) EXPECT_EQ(f.starts(name).size(), name == c.ran ? 1u : 0u) << name;
  }
}

TEST(RunMode, AnUpdaterPastTheDeadlineIsEndedAndTheDisplayStarts) {
  // Pins the default here because the run below replaces it with 1 s.
  EXPECT_EQ(RunTimings{}.updater_deadline, 300s);
  LauncherFolder f;
  // Left alone, this updater would run for ten minutes and then report replaced files with code
  // 10. The log must show the timeout instead of that outcome.
  f.add_program("lumivista-updater.exe", 600000, 10);
  f.add_program("lumivista-display.exe", 0, 0);
  ScriptedSleeper sleeper;
  stop_at(sleeper, 5s);
  std::ostringstream echo;
  auto o = f.options(sleeper, echo);
  o.timings.shift_checks = 0;
  o.timings.updater_deadline = 1s;
  auto started = std::chrono::steady_clock::now();
  run_until_stopped(o);
  // The wide bound allows for a slow machine, yet stays far below the updater's 600 s, so waiting
  // for its own end would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  Messages got = messages_without_pid(f, 6);
  Messages want = {"launcher 시작",
                   "Shift 키 감지 대기 (3초)...",
                   "업데이트 확인 중...",
                   "업데이트 시간 초과(1초) — 업데이터 종료",
                   "watchdog 시작: " + (f.dir() / "lumivista-display.exe").string() + " []",
                   "display 프로세스 시작"};
  EXPECT_EQ(got, want);
  // The updater was ended and waited for: no process of it is left.
  auto updater = f.starts("lumivista-updater.exe");
  ASSERT_EQ(updater.size(), 1u);
  std::string line = read_file(f.dir() / "lumivista-updater.exe.calls");
  // The line begins with the process id, and stoi stops at the first character that is not a
  // digit.
  pid_t pid = std::stoi(line);
  // Signal 0 sends nothing and only asks whether the process exists. A killed child nobody waited
  // for would still answer, so a failure here also proves that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(f.starts("lumivista-display.exe").size(), 1u);
}

TEST(RunMode, ADisplayThatAppearsAfterTheFallbackIsWatchedAfterAll) {
  LauncherFolder f;
  f.add_program("explorer.exe", 0, 0);
  ScriptedSleeper sleeper;
  sleeper.on_sleep = [&](std::chrono::milliseconds d, size_t n) {
    // The display appears during the second idle sleep. The look after the first sleep still finds
    // none and logs nothing new, and the look after the second goes on to the watchdog.
    if (d == 60s && n == 2) f.add_program("lumivista-display.exe", 0, 3);
    if (d == 5s) throw Stopped{};
  };
  std::ostringstream echo;
  auto o = f.options(sleeper, echo);
  o.timings.shift_checks = 0;
  // Reaches the display as its `--no-backend` argument, seen both in the watchdog line and in the
  // recorded start.
  o.no_backend = true;
  run_until_stopped(o);
  fs::path display = f.dir() / "lumivista-display.exe";
  Messages want = {"launcher 시작",
                   "Shift 키 감지 대기 (3초)...",
                   "ERROR: display 바이너리 없음: " + display.string(),
                   "explorer.exe 폴백 실행",
                   "watchdog 시작: " + display.string() + " [\"--no-backend\"]",
                   "display 프로세스 시작",
                   "display PID=*",
                   "display 종료 (PID=*, status=exit code: 3)",
                   "5초 후 재시작..."};
  EXPECT_EQ(messages_without_pid(f), want);
  EXPECT_EQ(sleeper.sleeps, (std::vector<std::chrono::milliseconds>{60s, 60s, 5s}));
  EXPECT_EQ(f.starts("lumivista-display.exe"), std::vector<std::string>{"--no-backend"});
  EXPECT_TRUE(lumivista::test::eventually([&] { return f.starts("explorer.exe").size() == 1; }, 5s));
}

TEST(RunMode, AMarkerPausesTheWatchdogWithOneLineUntilItIsRemoved) {
  // The marker counts by existing, whatever its type: an empty file and a folder with contents
  // must pause alike.
  for (bool folder : {false, true}) {
    LauncherFolder f;
    f.add_program("lumivista-display.exe", 0, 0);
    if (folder) {
      fs::create_directories(f.marker() / "inside");
    } else {
      write_file(f.marker(), "");
    }
    ScriptedSleeper sleeper;
    sleeper.on_sleep = [&](std::chrono::milliseconds d, size_t n) {
      // Three looks find the marker and the fourth finds it gone, yet the pause is logged once.
      // remove_all is needed because the folder is not empty.
      if (d == 10s && n == 3) fs::remove_all(f.marker());
      if (d == 5s) throw Stopped{};
    };
    run_without_the_shift_watch(f, sleeper);
    Messages got = messages_without_pid(f);
    Messages want = {"launcher 시작",
                     "Shift 키 감지 대기 (3초)...",
                     "watchdog 시작: " + (f.dir() / "lumivista-display.exe").string() + " []",
                     "일시정지 상태 — display 시작 건너뜀",
                     "일시정지 해제 — display 재시작",
                     "display 프로세스 시작",
                     "display PID=*",
                     "display 종료 (PID=*, status=exit code: 0)",
                     "5초 후 재시작..."};
    EXPECT_EQ(got, want) << (folder ? "folder" : "file");
    EXPECT_EQ(sleeper.sleeps, (std::vector<std::chrono::milliseconds>{10s, 10s, 10s, 5s}));
  }
}

TEST(RunMode, ADisplayThatCannotStartIsTriedAgainAfterTheDelay) {
  LauncherFolder f;
  // Written as a plain file with no execute permission, so it is found, but starting it fails.
  write_file(f.dir() / "lumivista-display.exe", "not a program");
  ScriptedSleeper sleeper;
  sleeper.on_sleep = [&](std::chrono::milliseconds d, size_t n) {
    // Lets the first delay pass and stops at the second, so the log holds two full attempts.
    if (d == 5s && n == 2) throw Stopped{};
  };
  run_without_the_shift_watch(f, sleeper);
  auto m = f.messages();
  // The slice below steps back five entries from the end, which needs at least that many.
  ASSERT_GE(m.size(), 5u);
  Messages want = {"display 시작 실패: Permission denied (os error 13)", "5초 후 재시작...", "display 프로세스 시작",
                   "display 시작 실패: Permission denied (os error 13)"};
  // The last "5초 후 재시작..." is written before the sleep that stops the run.
  Messages got(m.end() - 5, m.end() - 1);
  EXPECT_EQ(got, want);
  EXPECT_EQ(m.back(), "5초 후 재시작...");
}

// A display program someone else started (the restart helper, say) holds
// the display's lock: the launcher waits for its end instead of starting a
// second one, then starts its own after the delay.
TEST(RunMode, ADisplayStartedByAnotherIsWaitedForNotJoined) {
  LauncherFolder f;
  const fs::path display = f.add_program("lumivista-display.exe", 600000, 0);
  // Held by pointer so that the sleeper's callback can end this process in the middle of the run.
  auto other = std::make_unique<lumivista::test::ChildProcess>(std::vector<std::string>{display.string()},
                                                               std::vector<std::pair<std::string, std::string>>{},
                                                               f.dir(), f.dir() / "other.out");
  ASSERT_TRUE(lumivista::test::eventually([&] { return f.starts("lumivista-display.exe").size() == 1; }, 10s));
  // Changed only after the other display's start is recorded: that one keeps running, while the
  // launcher's own start ends at once.
  f.set_behaviour("lumivista-display.exe", 0, 0);
  ScriptedSleeper sleeper;
  sleeper.on_sleep = [&](std::chrono::milliseconds d, size_t n) {
    // The sleeps run 1 s, 1 s, 5 s, 5 s. The other display ends in the second, the third is the
    // delay before the launcher's own start, and the fourth follows that one's end.
    if (d == 1s && n == 2) other.reset();  // it ends while the launcher looks
    if (d == 5s && n == 4) throw Stopped{};
  };
  run_without_the_shift_watch(f, sleeper);
  // The first end line has no status, since a process can collect the exit status of its own
  // children only.
  Messages want = {"launcher 시작",
                   "Shift 키 감지 대기 (3초)...",
                   "watchdog 시작: " + display.string() + " []",
                   "display 이미 실행 중 (PID=*) — 종료를 기다림",
                   "display 종료 (PID=*)",
                   "5초 후 재시작...",
                   "display 프로세스 시작",
                   "display PID=*",
                   "display 종료 (PID=*, status=exit code: 0)",
                   "5초 후 재시작..."};
  EXPECT_EQ(messages_without_pid(f), want);
  EXPECT_EQ(f.starts("lumivista-display.exe").size(), 2u);
}

// A pause made while another starter held the display's start lock (the
// restart helper in its pause, say) is obeyed: the marker is looked at again
// under the lock, and no display program starts.
TEST(RunMode, AMarkerMadeWhileAnotherStarterHeldTheStartLockIsObeyed) {
  LauncherFolder f;
  const fs::path display = f.add_program("lumivista-display.exe", 0, 0);
  // The test plays the other starter; resetting the optional later lets the lock go.
  std::optional<platform::ProgramStart> other = platform::ProgramStart::take("lumivista-display.exe");
  ScriptedSleeper sleeper;
  stop_at(sleeper, 10s);
  std::ostringstream echo;
  auto o = f.options(sleeper, echo);
  o.timings.shift_checks = 0;
  // The run blocks on the start lock this test holds, so it needs its own thread. What it refers
  // to must live until the join.
  std::thread launcher([&] { run_until_stopped(o); });
  // Past its first look at the marker, it waits for the start lock.
  const std::string watching = "watchdog 시작: " + display.string() + " []";
  // Not an ASSERT: returning early would destroy a thread that was not joined, which ends the
  // whole test program.
  EXPECT_TRUE(lumivista::test::eventually(
      [&] {
        auto m = messages_without_pid(f);
        return !m.empty() && m.back() == watching;
      },
      5s));
  // The watchdog line comes before the wait for the lock, so this leaves time to get from one to
  // the other.
  std::this_thread::sleep_for(200ms);
  // The marker must exist before the lock is let go; otherwise the launcher could take the lock
  // and start the display first.
  write_file(f.marker(), "");
  other.reset();
  launcher.join();
  Messages want = {"launcher 시작", "Shift 키 감지 대기 (3초)...", watching, "일시정지 상태 — display 시작 건너뜀"};
  EXPECT_EQ(messages_without_pid(f), want);
  EXPECT_TRUE(f.starts("lumivista-display.exe").empty());
}

// `locks` a plain file: the display program would not run. It is said
// once while that lasts (and the start lock's warning once, with its end),
// and the path is looked at every second, so the display starts soon once
// someone mends it.
TEST(RunMode, ALockPathThatCannotServeIsSaidOnceAndTheDisplayStartsOnceItIsMended) {
  LauncherFolder f;
  f.add_program("lumivista-display.exe", 0, 0);
  const fs::path locks = platform::program_lock_folder();
  // A folder left there would keep the plain file from being written, and the parent must exist
  // for it.
  fs::remove_all(locks);
  fs::create_directories(locks.parent_path());
  write_file(locks, "not a folder");
  log::Capture capture;
  ScriptedSleeper sleeper;
  sleeper.on_sleep = [&](std::chrono::milliseconds d, size_t n) {
    // Four looks meet the plain file, the fourth sleep removes it, and the next look starts the
    // display.
    if (d == 1s && n == 4) fs::remove(locks);
    if (d == 5s) throw Stopped{};
  };
  run_without_the_shift_watch(f, sleeper);
  Messages got = messages_without_pid(f);
  // Three opening lines, one refusal and the four lines of a normal start and end. An ASSERT,
  // since the indexes below rely on it.
  ASSERT_EQ(got.size(), 8u) << testing::PrintToString(got);
  EXPECT_TRUE(got[3].starts_with("display 시작하지 않음: ")) << got[3];
  Messages after(got.begin() + 4, got.end());
  Messages want = {"display 프로세스 시작", "display PID=*", "display 종료 (PID=*, status=exit code: 0)",
                   "5초 후 재시작..."};
  EXPECT_EQ(after, want);
  // Four 1 s sleeps against a single refusal line show that the repeats stay silent.
  EXPECT_EQ(sleeper.sleeps, (std::vector<std::chrono::milliseconds>{1s, 1s, 1s, 1s, 5s}));
  auto count = [&](std::string_view part) {
    auto m = capture.messages();
    return std::count_if(m.begin(), m.end(), [&](const std::string& line) { return line.find(part) != std::string::npos; });
  };
  // These warnings go through the general log that `capture` collects, not into launcher.log.
  EXPECT_EQ(count("lumivista-display.exe 시작 잠금을 잡지 못함: "), 1);
  EXPECT_EQ(count("lumivista-display.exe 시작 잠금 다시 잡음"), 1);
}

}  // namespace
}  // namespace lumivista::launcher
