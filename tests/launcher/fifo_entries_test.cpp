// The launcher program with a FIFO put in place of the files it writes:
// its log (run mode goes on, the FIFO left as it is) and the pause marker
// (the pause command refuses at once and says why).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "launcher/run_mode_fixture.hpp"
#include "platform/process.hpp"
#include "platform/winlogon.hpp"
#include "support/child_process.hpp"
#include "support/own_pids.hpp"
#include "support/temp_dir.hpp"

namespace lumivista::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lumivista::test::eventually;
using test::LauncherFolder;

fs::path launcher_in(const LauncherFolder& f) {
  const fs::path launcher = f.dir() / "lumivista-launcher.exe";
  fs::copy_file(fs::path(LUMIVISTA_BIN_DIR) / "lumivista-launcher.exe", launcher);
  return launcher;
}

TEST(LauncherBesideAFifo, AFifoAtItsLogLeavesTheRunModeGoingOn) {
  LauncherFolder f;
  f.add_program("lumivista-updater.exe", 0, 10);
  f.add_program("lumivista-display.exe", 0, 0);
  const fs::path launcher = launcher_in(f);
  ASSERT_EQ(::mkfifo(f.log().c_str(), 0600), 0);
  const fs::path work = f.dir().parent_path();
  lumivista::test::ChildProcess running({launcher.string()},
                                        {{platform::kWinlogonStoreVariable, f.store().string()}}, work,
                                        work / "launcher.out");
  ASSERT_TRUE(running.started());
  // Its lines still reach its standard error as it goes on.
  EXPECT_TRUE(running.wait_for_output("Shift 키 감지 대기 (3초)...", 2s)) << running.output();
  // After the 3 s look for Shift: the updater, then the display.
  EXPECT_TRUE(eventually([&] { return !f.starts("lumivista-display.exe").empty(); }, 20s)) << running.output();
  EXPECT_NE(running.output().find("display 프로세스 시작"), std::string::npos) << running.output();
  EXPECT_TRUE(fs::is_fifo(f.log()));
}

TEST(LauncherBesideAFifo, APauseRefusesAFifoAtItsMarkerAtOnceSayingWhy) {
  // A pause that went on would end every display program of the user.
  LUMIVISTA_SKIP_UNLESS_OWN_PIDS();
  LauncherFolder f;
  const fs::path launcher = launcher_in(f);
  ASSERT_EQ(::mkfifo(f.marker().c_str(), 0600), 0);
  auto paused = platform::run(platform::Command(launcher.string()).arg("pause"), 2s);
  ASSERT_TRUE(paused) << paused.error().full();
  EXPECT_EQ(paused->status.code, 1);
  EXPECT_EQ(paused->stderr_bytes, "일시정지 파일 생성 실패: 일반 파일이 아님\n");
  EXPECT_EQ(paused->stdout_bytes, "");
  EXPECT_TRUE(fs::is_fifo(f.marker()));
}

}  // namespace
}  // namespace lumivista::launcher
