// The operator's subcommands over a temp Winlogon store and pause marker,
// and install run as an unprivileged user.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "launcher/commands.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/winlogon.hpp"
#include "support/temp_dir.hpp"

namespace lumivista::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lumivista::test::read_file;
using lumivista::test::write_file;

// Calls install, uninstall, pause and resume as functions and checks their status, their exact
// messages and what they leave on disk; the last test runs the built launcher under another user
// id. Io stands in for the three standard streams. The CommandIo it hands out refers to its
// members, so an Io must outlive the call, and a fresh one per command keeps the messages apart.
struct Io {
  std::istringstream in;
  std::ostringstream out, err;
  explicit Io(std::string input = "") : in(std::move(input)) {}
  CommandIo io() { return CommandIo{in, out, err}; }
};

std::string value(const fs::path& store, const char* name) {
  return platform::read_winlogon_value(name, store).value().value_or("<none>");
}

// Gives each test a new folder, a store path in it where nothing exists yet, and a made-up
// executable path, which install writes as Shell.
class LauncherCommands : public ::testing::Test {
 protected:
  // Members are built before this body runs, so tmp is ready although it is declared further down.
  LauncherCommands() { platform::set_executable_path_for_tests(tmp / "app" / "lumivista-launcher.exe"); }
  // The path is set for the whole process, so it is cleared for the tests that follow.
  ~LauncherCommands() override { platform::set_executable_path_for_tests(std::nullopt); }
  lumivista::test::TempDir tmp{"lv-launcher-cmd"};
  // Has to stay below tmp, since members are initialized in declaration order.
  fs::path store = tmp / "etc" / "winlogon";
};

TEST_F(LauncherCommands, InstallWritesTheFourValuesAndNeverShowsThePassword) {
  for (int round = 0; round < 2; ++round) {  // a second install writes the same again
    Io io;
    EXPECT_EQ(install(Install{"kiosk", "a much longer secret"}, io.io(), store), 0);
    // The mask is four asterisks for a password of 20 characters, so it does not give away the
    // length.
    EXPECT_EQ(io.out.str(), "레지스트리 설정 완료:\n  Shell = " + (tmp / "app" / "lumivista-launcher.exe").string() +
                                "\n  AutoAdminLogon = 1\n  DefaultUserName = kiosk\n  DefaultPassword = ****\n"
                                "설치 완료. 재부팅 후 키오스크 모드로 진입합니다.\n");
    EXPECT_EQ(io.err.str(), "");
  }
  EXPECT_EQ(value(store, "Shell"), (tmp / "app" / "lumivista-launcher.exe").string());
  EXPECT_EQ(value(store, "AutoAdminLogon"), "1");
  EXPECT_EQ(value(store, "DefaultUserName"), "kiosk");
  EXPECT_EQ(value(store, "DefaultPassword"), "a much longer secret");
  struct stat st{};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  // The store holds the password, so only its owner may read or write it. The mask drops the file
  // type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // "-" takes the password from standard input instead of the command line.
  Io piped("from stdin\r\n");
  EXPECT_EQ(install(Install{"kiosk", "-"}, piped.io(), store), 0);
  // The whole line ending is cut, carriage return included: 12 characters are piped in and 10 are
  // stored.
  EXPECT_EQ(value(store, "DefaultPassword"), "from stdin");
  EXPECT_EQ(piped.out.str().find("from stdin"), std::string::npos);
}

TEST_F(LauncherCommands, InstallAndUninstallFailuresCarryTheRegistryCodeAndTheHint) {
  fs::create_directories(store);  // a folder where the store should be: refused as access denied
  Io in;
  // A folder in the way stops root as well, which file permissions would not.
  EXPECT_EQ(install(Install{"kiosk", "pw"}, in.io(), store), 1);
  EXPECT_EQ(in.err.str(),
            "설치 실패: 레지스트리 키 열기 실패 (관리자 권한 필요): WIN32_ERROR(5)\n관리자 권한으로 실행하세요 (runas)\n");
  EXPECT_EQ(in.out.str(), "");
  Io un;
  EXPECT_EQ(uninstall(un.io(), store), 1);
  EXPECT_EQ(un.err.str(),
            "제거 실패: 레지스트리 키 열기 실패 (관리자 권한 필요): WIN32_ERROR(5)\n관리자 권한으로 실행하세요 (runas)\n");

  // A value the store cannot hold fails at its write, after the ones before it.
  fs::remove(store);
  Io bad;
  EXPECT_EQ(install(Install{"two\nlines", "pw"}, bad.io(), store), 1);
  EXPECT_EQ(bad.err.str(),
            "설치 실패: 레지스트리 값 설정 실패 (DefaultUserName): WIN32_ERROR(87)\n관리자 권한으로 실행하세요 (runas)\n");
  // Nothing is rolled back: AutoAdminLogon stays at 1 when the user name is refused, and the
  // password, which comes later, is not written.
  EXPECT_EQ(value(store, "AutoAdminLogon"), "1");
  EXPECT_EQ(value(store, "DefaultPassword"), "<none>");

  // "-" with nothing on standard input writes nothing.
  fs::remove(store);
  Io empty;
  EXPECT_EQ(install(Install{"kiosk", "-"}, empty.io(), store), 1);
  EXPECT_EQ(empty.err.str(), "설치 실패: 표준 입력에서 비밀번호를 읽지 못함\n관리자 권한으로 실행하세요 (runas)\n");
  // The password is read before the store is touched, so this failure leaves no half-written
  // setup, unlike the refused user name above.
  EXPECT_FALSE(fs::exists(store));
}

TEST_F(LauncherCommands, UninstallGivesExplorerBackAndRemovesThePassword) {
  Io setup;
  ASSERT_EQ(install(Install{"kiosk", "pw"}, setup.io(), store), 0);
  for (int round = 0; round < 2; ++round) {  // the second finds no password to remove
    Io io;
    EXPECT_EQ(uninstall(io.io(), store), 0);
    EXPECT_EQ(io.out.str(),
              "레지스트리 복원 완료:\n  Shell = explorer.exe\n  AutoAdminLogon = 0\n  DefaultPassword = (삭제됨)\n"
              "제거 완료. 재부팅 후 정상 바탕화면으로 진입합니다.\n");
  }
  EXPECT_EQ(value(store, "Shell"), "explorer.exe");
  EXPECT_EQ(value(store, "AutoAdminLogon"), "0");
  // The user name stays; uninstall turns the automatic logon off and removes only the password.
  EXPECT_EQ(value(store, "DefaultUserName"), "kiosk");
  EXPECT_EQ(value(store, "DefaultPassword"), "<none>");
}

TEST_F(LauncherCommands, PauseWritesAnEmptyMarkerAndEndsTheDisplay) {
  fs::path marker = tmp / "launcher.pause";
  write_file(marker, "old content");
  int ended = 0;
  for (int round = 0; round < 2; ++round) {
    Io io;
    // The callback takes the place of ending display processes, so the test can count the requests
    // without touching a real process.
    EXPECT_EQ(pause(io.io(), marker, [&] { ++ended; }), 0);
    EXPECT_EQ(io.out.str(), "일시정지 활성화: " + marker.string() + "\ndisplay 프로세스 종료 요청 완료\n");
  }
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(read_file(marker), "");

  Io blocked;
  EXPECT_EQ(pause(blocked.io(), tmp / "missing" / "launcher.pause", [&] { ++ended; }), 1);
  EXPECT_EQ(blocked.err.str(), "일시정지 파일 생성 실패: No such file or directory (os error 2)\n");
  // Still 2 from the rounds above: pause ends the display only once the marker is written. Without
  // a marker the watchdog would start the display again.
  EXPECT_EQ(ended, 2);
}

TEST_F(LauncherCommands, ResumeRemovesAMarkerFileOrFolder) {
  fs::path marker = tmp / "launcher.pause";
  Io none;
  // A missing marker counts as success, so resume can be repeated.
  EXPECT_EQ(resume(none.io(), marker), 0);
  EXPECT_EQ(none.out.str(), "이미 일시정지 상태가 아닙니다.\n");

  write_file(marker, "");
  Io file;
  EXPECT_EQ(resume(file.io(), marker), 0);
  EXPECT_EQ(file.out.str(), "일시정지 해제: watchdog가 display를 재시작합니다.\n");
  EXPECT_FALSE(fs::exists(marker));

  // The marker is gone by now, so write_file makes it a folder with a file inside. Removing that
  // takes a recursive delete, as a plain one fails on a folder that is not empty.
  write_file(marker / "inside", "x");
  Io folder;
  EXPECT_EQ(resume(folder.io(), marker), 0);
  EXPECT_FALSE(fs::exists(marker));

  // A marker that cannot be removed (its folder may not be written).
  if (::geteuid() != 0) {
    // The marker must exist before the folder loses its write permission. Deleting a file needs
    // write access to its folder, not to the file, and root would pass that check anyway.
    write_file(marker, "");
    fs::permissions(tmp.path(), fs::perms::owner_read | fs::perms::owner_exec);
    Io stuck;
    EXPECT_EQ(resume(stuck.io(), marker), 1);
    EXPECT_EQ(stuck.err.str(), "일시정지 파일 삭제 실패: Permission denied (os error 13)\n");
    // Without write permission back, the folder could not be emptied after the test.
    fs::permissions(tmp.path(), fs::perms::owner_all);
  }
}

// Meets a real permission refusal through the built program. Only root can switch to another user
// id, so this runs just where the stuck marker case above does not.
TEST(LauncherInstall, AsAnUnprivilegedUserFailsWithAccessDenied) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  if (!platform::find_program("setpriv")) GTEST_SKIP() << "setpriv is needed";
  lumivista::test::TempDir tmp("lv-launcher-setpriv");
  // The other user must be able to enter the folder and run the copy, but gets no write
  // permission.
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(tmp / "etc");
  fs::path launcher = tmp / "lumivista-launcher.exe";
  fs::copy_file(fs::path(LUMIVISTA_BIN_DIR) / "lumivista-launcher.exe", launcher);
  fs::path store = tmp / "etc" / "winlogon";

  platform::Command cmd("setpriv");
  // What follows the launcher's path is the launcher's own command line. Clearing the groups drops
  // root's supplementary ones, which could still grant access.
  cmd.arg("--reuid=65534").arg("--regid=65534").arg("--clear-groups").arg(launcher.string());
  cmd.arg("install").arg("--user").arg("kiosk").arg("--password").arg("pw");
  cmd.working_dir = tmp.path();
  // A separate process cannot be handed the store path as a parameter, so the environment points
  // it away from the default store.
  cmd.set_env(platform::kWinlogonStoreVariable, store.string());
  auto out = platform::run(cmd, 30s);
  ASSERT_TRUE(out.has_value()) << out.error().full();
  EXPECT_EQ(out->status.code, 1);
  EXPECT_EQ(out->stdout_bytes, "");
  EXPECT_EQ(out->stderr_bytes,
            "설치 실패: 레지스트리 키 열기 실패 (관리자 권한 필요): WIN32_ERROR(5)\n관리자 권한으로 실행하세요 (runas)\n");
  EXPECT_FALSE(fs::exists(store));
}

}  // namespace
}  // namespace lumivista::launcher
