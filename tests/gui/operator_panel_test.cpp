// The operator's side of the kiosk: the stored PIN hash and its set-up
// command, the PIN pad with its lock-out, the print-mode choice and the
// power menu (through the power-command recorder; nothing ends the machine).
#include <gtest/gtest.h>

#include <sstream>

#include "common/log.hpp"
#include "config/operator_pin.hpp"
#include "config/display_settings.hpp"
#include "fakes/power_recorder.hpp"
#include "gui/pin_pad.hpp"
#include "gui/power_menu.hpp"
#include "gui/settings_panel.hpp"
#include "platform/winlogon.hpp"
#include "support/temp_dir.hpp"

namespace lumivista::gui::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

class OperatorTest : public ::testing::Test {
 protected:
  // The folder must exist before the variable names it. Members are built in the order they are
  // declared, so tmp_ has to stay above env_.
  OperatorTest() : env_("ProgramData", tmp_.path().c_str()) {}

  // A PIN hash with few rounds, so the tests stay quick.
  void store_pin(std::string_view pin) {
    // Loads first so that a test's other settings survive the save.
    auto s = DisplaySettings::load();
    s.pin_hash = hash_operator_pin(pin, 1000).value();
    ASSERT_TRUE(DisplaySettings::save(s).has_value());
  }
  // Types the keys one by one; true when one of them unlocked the pad.
  bool type(std::initializer_list<std::string_view> keys) {
    bool unlocked = false;
    // The |= does not short-circuit, so the keys after an unlocking one are still pressed.
    for (auto k : keys) unlocked |= pad.press_key(entry, k, now);
    return unlocked;
  }

  lumivista::test::TempDir tmp_{"lv-operator"};
  lumivista::test::ScopedEnv env_;
  PinPad pad;
  // The typed digits live here with the caller; press_key changes them in place.
  std::string entry;
  // The pad's clock: tests add to it to reach the end of a lock without sleeping.
  std::chrono::steady_clock::time_point now{};
};

TEST(OperatorPin, HashesAreSaltedAndVerifyOnlyTheirPin) {
  auto a = hash_operator_pin("1234", 1000).value();
  // Same PIN and rounds, so a difference can come only from the salt.
  auto b = hash_operator_pin("1234", 1000).value();
  EXPECT_TRUE(a.starts_with("pbkdf2-sha256$1000$"));
  EXPECT_NE(a, b);
  EXPECT_TRUE(verify_operator_pin("1234", a));
  EXPECT_TRUE(verify_operator_pin("1234", b));
  for (const char* wrong : {"", "1235", "12345", "123"}) EXPECT_FALSE(verify_operator_pin(wrong, a)) << wrong;
  EXPECT_FALSE(hash_operator_pin("1234", 10).has_value());
}

TEST(OperatorPin, StoredTextsThatAreNoHashMatchNothing) {
  std::string good = hash_operator_pin("1234", 1000).value();
  // The stored text is scheme, rounds, salt and hash, joined by '$'. Reusing a real hash part
  // gives the bad texts one of the right length.
  std::string hash_hex = good.substr(good.rfind('$') + 1);
  // The entries without a note cover an unknown scheme, rounds that are not a number, a salt of
  // odd length or not hex, a hash one byte short, and a trailing separator.
  for (const std::string& stored : {
           std::string(""),
           std::string("1234"),  // a PIN in clear is not taken
           "sha1$1000$00$" + hash_hex,
           "pbkdf2-sha256$99999999$00$" + hash_hex,  // would stall the pad
           "pbkdf2-sha256$x$00$" + hash_hex,
           "pbkdf2-sha256$1000$0$" + hash_hex,
           "pbkdf2-sha256$1000$00$" + hash_hex.substr(2),
           "pbkdf2-sha256$1000$zz$" + hash_hex,
           good + "$",
       }) {
    EXPECT_FALSE(verify_operator_pin("1234", stored)) << stored;
  }
}

TEST_F(OperatorTest, TheSetPinCommandStoresOnlyAHashOfAValidPin) {
  // The line may end in the Windows way: the check below passes only if the line ending was not
  // hashed with the PIN.
  std::istringstream in("2468\r\n");
  std::ostringstream out, err;
  EXPECT_EQ(set_pin_main(in, out, err), 0) << err.str();
  auto stored = DisplaySettings::load().pin_hash;
  EXPECT_TRUE(verify_operator_pin("2468", stored));
  EXPECT_EQ(lumivista::test::read_file(display_settings_path()).find("2468"), std::string::npos);

  // Nothing, three digits, nine digits, a letter and a leading space: the input is not trimmed
  // into a valid PIN.
  for (const char* bad : {"", "123", "123456789", "12a4", " 1234"}) {
    std::istringstream bad_in(bad);
    std::ostringstream o, e;
    EXPECT_EQ(set_pin_main(bad_in, o, e), 1) << bad;
    EXPECT_FALSE(e.str().empty());
    // A new hash would have a new salt, so an unchanged text proves that nothing was stored at
    // all.
    EXPECT_EQ(DisplaySettings::load().pin_hash, stored) << bad;
  }
}

TEST_F(OperatorTest, WithoutAStoredPinThePadRefusesAndTheLogSaysHowToSetOne) {
  log::Capture cap;
  EXPECT_FALSE(type({"OK"}));
  EXPECT_FALSE(type({"1", "2", "3", "4", "OK"}));
  EXPECT_TRUE(cap.contains(kPinSetupHint));
  EXPECT_EQ(pad.notice(now), "관리자 PIN 이 설정되지 않았습니다");
  // A refused OK empties the entry too, so the next try starts from nothing.
  EXPECT_EQ(entry, "");
}

TEST_F(OperatorTest, TheEntryTakesEightDigitsAndEveryOkEmptiesIt) {
  store_pin("13572468");
  type({"1", "3", "5", "7", "2", "4", "6", "8", "9"});
  EXPECT_EQ(entry, "13572468");
  EXPECT_EQ(PinPad::masked(entry), "********");
  type({"CLR"});
  EXPECT_EQ(entry, "");
  type({"1", "2", "3"});
  EXPECT_EQ(PinPad::masked(entry), "***");
  EXPECT_FALSE(type({"OK"}));
  EXPECT_EQ(entry, "");
  EXPECT_FALSE(type({"OK"}));  // an empty entry never unlocks
  EXPECT_TRUE(type({"1", "3", "5", "7", "2", "4", "6", "8", "OK"}));
  EXPECT_EQ(entry, "");
  EXPECT_EQ(pad.notice(now), std::nullopt);
}

TEST_F(OperatorTest, FiveWrongEntriesInARowLockThePadForAWhile) {
  store_pin("2580");
  log::Capture cap;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(type({"1", "1", "1", "1", "OK"}));
  EXPECT_EQ(pad.notice(now), std::nullopt);
  // A right entry in between starts the count again.
  EXPECT_TRUE(type({"2", "5", "8", "0", "OK"}));
  // The clock stands still through all five, so the lock runs from this moment: at 299 s one
  // second is left, at 300 s the pad takes PINs again.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(type({"1", "1", "1", "1", "OK"}));
  EXPECT_TRUE(cap.contains("관리자 PIN 5회 연속 오류 — 300초 동안 잠김"));

  // Locked: even the right PIN is refused, without being compared.
  now += 299s;
  EXPECT_FALSE(type({"2", "5", "8", "0", "OK"}));
  EXPECT_EQ(pad.notice(now), "PIN 입력 잠김 — 1초 후 다시 시도하세요");
  EXPECT_EQ(entry, "");
  now += 1s;
  EXPECT_EQ(pad.notice(now), std::nullopt);
  EXPECT_TRUE(type({"2", "5", "8", "0", "OK"}));
}

TEST_F(OperatorTest, ChoosingAnotherPrintModeSavesItAndTheSameOneNothing) {
  log::Capture cap;
  // No settings file exists yet, so the stored mode counts as Race, as the log line shows.
  EXPECT_TRUE(choose_print_mode(PrintMode::NarrowFirst));
  EXPECT_EQ(DisplaySettings::load().print_mode, PrintMode::NarrowFirst);
  EXPECT_TRUE(cap.contains("키오스크 설정 화면에서 print_mode 변경: Race → NarrowFirst"));

  DisplaySettings s;
  s.print_mode = PrintMode::WideOnly;
  ASSERT_TRUE(DisplaySettings::save(s).has_value());
  cap.clear();
  // False here means there was nothing to save. A failed save returns false as well, and the
  // warning in the log tells the two apart.
  EXPECT_FALSE(choose_print_mode(PrintMode::WideOnly));
  EXPECT_TRUE(cap.messages().empty());

  EXPECT_EQ(print_mode_label(PrintMode::Race), "모두 race");
  EXPECT_EQ(print_mode_label(PrintMode::NarrowFirst), "좁은 우선 (large만 넓은 라벨)");
  EXPECT_EQ(print_mode_label(PrintMode::WideOnly), "넓은 라벨만");
}

TEST_F(OperatorTest, AFailedSaveIsAWarningAndTheStoredModeStays) {
  // A folder in place of the settings file: the replacing rename fails.
  fs::create_directories(display_settings_path());
  log::Capture cap;
  EXPECT_FALSE(choose_print_mode(PrintMode::WideOnly));
  auto warns = cap.messages(log::Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].starts_with("print_mode 저장 실패: ")) << warns[0];
  // With a folder at that path there is nothing to read, and loading gives the default mode.
  EXPECT_EQ(DisplaySettings::load().print_mode, PrintMode::Race);
}

struct PowerCase {
  PowerButton button;
  const char* log_line;
  Args args;
};

// OperatorTest already derives from ::testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class PowerMenu : public OperatorTest, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(PowerMenu, AButtonLogsAndStartsTheRecorderWithTheShutdownArguments) {
  // Has to exist before the button runs, since it catches the command that would otherwise go to
  // the system.
  lumivista::test::PowerRecorder recorder;
  fs::path store = tmp_.path() / "winlogon";
  log::Capture cap;
  run_power_button(GetParam().button, store);
  auto call = recorder.wait_for_call();
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(*call, GetParam().args);
  EXPECT_TRUE(cap.contains(GetParam().log_line));
  // Reboot and Shutdown must leave the store alone: reading Shell then succeeds with no value,
  // which is different from a read error.
  bool explorer = GetParam().button == PowerButton::ExplorerReboot;
  EXPECT_EQ(platform::read_winlogon_value("Shell", store).value(),
            explorer ? std::optional<std::string>("explorer.exe") : std::nullopt);
  EXPECT_EQ(cap.contains("Shell → explorer.exe 복원 완료"), explorer);
}

INSTANTIATE_TEST_SUITE_P(
    Buttons, PowerMenu,
    ::testing::Values(PowerCase{PowerButton::Reboot, "사용자 재부팅 요청", {"/r", "/t", "3", "/c", "LumiVista 재부팅"}},
                      PowerCase{PowerButton::Shutdown, "사용자 시스템 종료 요청", {"/s", "/t", "3", "/c", "LumiVista 종료"}},
                      PowerCase{PowerButton::ExplorerReboot,
                                "사용자 Explorer 복원 요청",
                                {"/r", "/t", "3", "/c", "Explorer 복원 재부팅"}}),
    [](const auto& info) {
      switch (info.param.button) {
        case PowerButton::Reboot: return "Reboot";
        case PowerButton::Shutdown: return "Shutdown";
        case PowerButton::ExplorerReboot: return "ExplorerReboot";
      }
      return "Unknown";
    });

TEST_F(OperatorTest, ExplorerWithoutRightsToTheStoreLogsTheErrorAndStillRestarts) {
  lumivista::test::PowerRecorder recorder;
  // A plain file cannot have anything below it, so the store under it cannot be opened. This plays
  // the part of missing registry rights.
  lumivista::test::write_file(tmp_.path() / "file", "");
  log::Capture cap;
  run_power_button(PowerButton::ExplorerReboot, tmp_.path() / "file" / "winlogon");
  auto call = recorder.wait_for_call();
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(*call, (Args{"/r", "/t", "3", "/c", "Explorer 복원 재부팅"}));
  EXPECT_TRUE(cap.contains("레지스트리 열기 실패 (관리자 권한 필요)"));
  EXPECT_FALSE(cap.contains("Shell → explorer.exe 복원 완료"));
}

}  // namespace
}  // namespace lumivista::gui::test
