// Watched sibling programs against stub programs in a temporary bin folder:
// the list as the administration service holds it, an outside kill, stop and
// restart, the bound on the wait after a kill, and the printer-service
// restart after a printer change in both programs' forms.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/log.hpp"
#include "web_admin/watched_process.hpp"
#include "web_admin/stub_programs.hpp"

namespace lumivista::web_admin {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using test::StubBin;

const std::string kPrinterExe = "lumivista-printer.exe";
const std::string kFetcherExe = "lumivista-fetcher.exe";

size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

class WatchedProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin.add(kPrinterExe);
    bin.add(kFetcherExe);
    list->items.emplace_back(bin.path(), "fetcher");
    list->items.emplace_back(bin.path(), "printer");
  }

  // The administration service's start: both entries started.
  void start_all() {
    std::lock_guard l(list->mutex);
    for (auto& e : list->items) e.ensure_running();
  }
  WatchedProcess& printer() { return list->items[1]; }
  std::optional<pid_t> printer_pid() {
    std::lock_guard l(list->mutex);
    return printer().pid();
  }

  StubBin bin;
  WatchedProcesses processes = std::make_shared<WatchedProcessList>();
  WatchedProcessList* list = processes.get();
  log::Capture logs;
};

TEST_F(WatchedProcessTest, ListShowsBothRunningThenAnOutsideKillOnceLogged) {
  start_all();
  ASSERT_TRUE(bin.wait_for_starts(kPrinterExe, 1));
  ASSERT_TRUE(bin.wait_for_starts(kFetcherExe, 1));
  using Row = std::pair<std::string, bool>;
  EXPECT_EQ(list_watched_processes_task(processes), (std::vector<Row>{{"fetcher", true}, {"printer", true}}));
  auto pid = printer_pid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(*pid, bin.starts(kPrinterExe).at(0));
  EXPECT_TRUE(logs.contains(fmt::format("[Watchdog] printer 시작 (pid={})", *pid)));

  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  ASSERT_TRUE(bin.wait_until_gone(*pid, kPrinterExe));
  ASSERT_TRUE(lumivista::test::eventually(
      [&] { return list_watched_processes_task(processes) == std::vector<Row>{{"fetcher", true}, {"printer", false}}; },
      5s));
  EXPECT_TRUE(list_watched_processes_task(processes));
  EXPECT_EQ(count_of(logs.messages(log::Level::Info), "[Watchdog] printer 종료 감지 (signal: 9)"), 1u);
}

TEST_F(WatchedProcessTest, AChildThatEndsByItselfIsLoggedWithItsExitCode) {
  bin.exit_with(kPrinterExe, 1);
  {
    std::lock_guard l(list->mutex);
    printer().start();
  }
  ASSERT_TRUE(bin.wait_for_starts(kPrinterExe, 1));
  ASSERT_TRUE(lumivista::test::eventually([&] { return !list_watched_processes_task(processes).value().at(1).second; }, 5s));
  EXPECT_TRUE(list_watched_processes_task(processes));
  EXPECT_EQ(count_of(logs.messages(log::Level::Info), "[Watchdog] printer 종료 감지 (exit code: 1)"), 1u);
}

TEST(ExitStatusText, CodesWithTheHighBitAreHex) {
  EXPECT_EQ(exit_code_text(1), "exit code: 1");
  EXPECT_EQ(exit_code_text(0), "exit code: 0");
  EXPECT_EQ(exit_code_text(2147483647u), "exit code: 2147483647");
  EXPECT_EQ(exit_code_text(3221225477u), "exit code: 0xc0000005");
  EXPECT_EQ(exit_status_text(platform::ExitStatus{std::nullopt, 15}), "signal: 15");
}

TEST_F(WatchedProcessTest, StopAsksFirstKillsWhatIgnoresItAndRestartGivesANewPid) {
  bin.ignore_term(kPrinterExe);
  list->stop_wait = 300ms;
  start_all();
  ASSERT_TRUE(bin.wait_for_starts(kPrinterExe, 1));
  const pid_t first = *printer_pid();

  auto t0 = Steady::now();
  stop_watched_process_task(processes, "printer");
  EXPECT_LT(Steady::now() - t0, list->stop_wait + kTerminateWaitLimit);
  EXPECT_GE(Steady::now() - t0, list->stop_wait) << "asked first, killed only after the wait";
  EXPECT_FALSE(bin.runs_stub(first, kPrinterExe));
  EXPECT_FALSE(printer_pid());
  EXPECT_TRUE(logs.contains(fmt::format("[Watchdog] printer 종료 요청 후 300ms 안에 끝나지 않아 강제로 끝냄 (pid={})", first)));
  EXPECT_TRUE(logs.contains("[Watchdog] printer 강제 종료"));

  // One that ends when asked is not waited for longer.
  lumivista::test::write_file(bin / (kPrinterExe + ".stub"), "600000 0");
  list->stop_wait = 60s;
  restart_watched_process_task(processes, "printer");
  ASSERT_TRUE(bin.wait_for_starts(kPrinterExe, 2));
  const pid_t second = *printer_pid();
  EXPECT_NE(second, first);
  t0 = Steady::now();
  restart_watched_process_task(processes, "printer");
  EXPECT_LT(Steady::now() - t0, 5s);
  ASSERT_TRUE(bin.wait_for_starts(kPrinterExe, 3));
  EXPECT_NE(*printer_pid(), second);
  EXPECT_FALSE(bin.runs_stub(second, kPrinterExe));
  // The fetcher was never touched.
  EXPECT_TRUE(bin.starts(kFetcherExe).size() == 1u);
}

// While a sibling takes its time to end, the list answers: the wait is not
// held under its mutex.
TEST_F(WatchedProcessTest, TheListAnswersWhileASiblingIsEnding) {
  bin.slow_term(kPrinterExe);
  start_all();
  ASSERT_TRUE(bin.wait_for_starts(kPrinterExe, 1));
  ASSERT_TRUE(bin.wait_for_starts(kFetcherExe, 1));
  const pid_t pid = *printer_pid();
  std::thread stopping([&] { stop_watched_process_task(processes, "printer"); });
  ASSERT_TRUE(lumivista::test::eventually([&] { return !printer_pid(); }, 5s));
  auto t0 = Steady::now();
  using Row = std::pair<std::string, bool>;
  // Still running while it finishes its work.
  EXPECT_EQ(list_watched_processes_task(processes), (std::vector<Row>{{"fetcher", true}, {"printer", true}}));
  EXPECT_LT(Steady::now() - t0, 500ms);
  EXPECT_TRUE(bin.runs_stub(pid, kPrinterExe)) << "still finishing its work";
  stopping.join();
  EXPECT_FALSE(bin.runs_stub(pid, kPrinterExe));
  EXPECT_FALSE(logs.contains("강제로 끝냄"));
}

TEST_F(WatchedProcessTest, EntryWithoutChildAndUnknownNames) {
  stop_watched_process_task(processes, "printer");
  stop_watched_process_task(processes, "Printer");
  restart_watched_process_task(processes, "spooler");
  EXPECT_TRUE(logs.records().empty());
  // A restart of an entry never started only starts it.
  restart_watched_process_task(processes, "printer");
  ASSERT_TRUE(bin.wait_for_starts(kPrinterExe, 1));
  EXPECT_FALSE(logs.contains("[Watchdog] printer 강제 종료"));
  EXPECT_TRUE(bin.starts(kFetcherExe).empty());
}

TEST_F(WatchedProcessTest, RestartAfterTheExecutableWasRemovedEndsTheChildAndStartsNothing) {
  start_all();
  ASSERT_TRUE(bin.wait_for_starts(kPrinterExe, 1));
  const pid_t pid = *printer_pid();
  std::filesystem::remove(bin / kPrinterExe);
  restart_watched_process_task(processes, "printer");
  EXPECT_FALSE(bin.runs_stub(pid, kPrinterExe));
  EXPECT_FALSE(printer_pid());
  auto lines = logs.messages();
  auto killed = std::find(lines.begin(), lines.end(), "[Watchdog] printer 강제 종료");
  auto missing = std::find(lines.begin(), lines.end(), "[Watchdog] 바이너리 없음: " + (bin / kPrinterExe).string());
  ASSERT_NE(killed, lines.end());
  ASSERT_NE(missing, lines.end());
  EXPECT_LT(killed, missing);
}

TEST_F(WatchedProcessTest, PrinterServiceRestartReplacesTheWatchedChild) {
  start_all();
  ASSERT_TRUE(bin.wait_for_starts(kPrinterExe, 1));
  const pid_t first = *printer_pid();
  restart_printer_service_task(processes);
  ASSERT_TRUE(bin.wait_for_starts(kPrinterExe, 2));
  EXPECT_NE(*printer_pid(), first);
  EXPECT_FALSE(bin.runs_stub(first, kPrinterExe));
  EXPECT_TRUE(logs.contains("printer 서비스 재시작 완료"));
}

// The display program keeps no handle on its printer service: the restart
// ends the copy that holds the printer service's lock and starts one
// detached. The stubs carry names of this test's own.
class UnwatchedPrinterRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    bin.add(printer_exe);
    bin.add(admin_exe);
  }
  std::string printer_exe = fmt::format("lv-test-printer-{}.exe", ::getpid());
  std::string admin_exe = fmt::format("lv-test-admin-{}.exe", ::getpid());
  PrinterServiceImages images{printer_exe};
  StubBin bin;
  log::Capture logs;
};

TEST_F(UnwatchedPrinterRestart, ARunningPrinterServiceIsReplacedWithinTwoSeconds) {
  lumivista::test::ChildProcess running({(bin / printer_exe).string()}, {}, bin.path(), bin / "out.txt");
  ASSERT_TRUE(bin.wait_for_starts(printer_exe, 1));
  const pid_t old_pid = bin.starts(printer_exe).at(0);

  auto t0 = Steady::now();
  std::thread task([&] { restart_printer_service_task(std::make_shared<WatchedProcessList>(), bin.path(), images); });
  ASSERT_TRUE(bin.wait_for_starts(printer_exe, 2, 2s));
  EXPECT_LT(Steady::now() - t0, 2s);
  task.join();
  EXPECT_TRUE(running.wait(2s));  // asked to end, as the holder of its lock
  const pid_t new_pid = bin.starts(printer_exe).at(1);
  EXPECT_NE(new_pid, old_pid);
  EXPECT_TRUE(bin.runs_stub(new_pid, printer_exe));
  EXPECT_TRUE(logs.contains("printer 서비스 재시작 완료"));
}

// The display program's restart waits for the old service to finish its
// work before it looks whether one still runs, so a slow end never leaves
// the kiosk without a printer service.
TEST_F(UnwatchedPrinterRestart, AnOldServiceFinishingItsWorkIsWaitedForThenReplaced) {
  bin.slow_term(printer_exe);
  lumivista::test::ChildProcess running({(bin / printer_exe).string()}, {}, bin.path(), bin / "out.txt");
  ASSERT_TRUE(bin.wait_for_starts(printer_exe, 1));
  lumivista::test::write_file(bin / (printer_exe + ".stub"), "600000 0");  // the new one: an ordinary stub
  auto list = std::make_shared<WatchedProcessList>();
  list->restart_before = 0ms;
  list->restart_after = 0ms;
  restart_printer_service_task(list, bin.path(), images);
  EXPECT_TRUE(running.wait(1s)) << "ended before the task went on";
  ASSERT_TRUE(bin.wait_for_starts(printer_exe, 2, 2s));
  EXPECT_TRUE(logs.contains("printer 서비스 재시작 완료"));
}

// Beside an administration service (which may have started the running
// copy) the display program's restart still leaves one printer service.
TEST_F(UnwatchedPrinterRestart, BesideTheAdministrationServiceOneIsStartedAllTheSame) {
  lumivista::test::ChildProcess admin({(bin / admin_exe).string()}, {}, bin.path(), bin / "admin.txt");
  lumivista::test::ChildProcess running({(bin / printer_exe).string()}, {}, bin.path(), bin / "out.txt");
  ASSERT_TRUE(bin.wait_for_starts(admin_exe, 1));
  ASSERT_TRUE(bin.wait_for_starts(printer_exe, 1));
  restart_printer_service_task(std::make_shared<WatchedProcessList>(), bin.path(), images);
  EXPECT_TRUE(running.wait(2s));
  // The new copy records its start once it holds its lock, a moment after
  // the restart saw it hold it.
  ASSERT_TRUE(bin.wait_for_starts(printer_exe, 2));
  EXPECT_EQ(bin.starts(printer_exe).size(), 2u);
  EXPECT_TRUE(bin.runs_stub(bin.starts(printer_exe).at(1), printer_exe));
  EXPECT_TRUE(logs.contains("printer 서비스 재시작 완료"));
}

}  // namespace
}  // namespace lumivista::web_admin
