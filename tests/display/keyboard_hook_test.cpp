/*
 * Checks which keys the hook swallows, first as a table over a pure decision, then through the
 * hook procedure, which returns 1 for a swallowed key and 0 for one it lets pass.
 */
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "display/keyboard_hook.hpp"
#include "support/temp_dir.hpp"

namespace lumivista::display {
namespace {

TEST(KeyboardHook, SwallowDecisionTable) {
  constexpr uint32_t alt = kAltDownFlag;
  struct Case {
    const char* what;
    // A negative code lets the event pass whatever the key, so the last two rows expect false even
    // for the Windows key and Alt+F4.
    int code;
    uint32_t vk, flags;
    // Given apart from the event, whose flags carry Alt but not Control: Escape with flags 0 is
    // swallowed only when this is true.
    bool control;
    bool swallowed;
  };
  const Case cases[] = {
      {"left Windows key", 0, kVkLeftWindows, 0, false, true},
      {"right Windows key", 0, kVkRightWindows, 0, false, true},
      {"Windows key with Alt and Control", 0, kVkLeftWindows, alt, true, true},
      {"Alt+Tab", 0, kVkTab, alt, false, true},
      {"Alt+Esc", 0, kVkEscape, alt, false, true},
      {"Alt+F4", 0, kVkF4, alt, false, true},
      {"Ctrl+Esc (also Ctrl+Shift+Esc)", 0, kVkEscape, 0, true, true},
      {"Escape alone", 0, kVkEscape, 0, false, false},
      {"Tab alone", 0, kVkTab, 0, false, false},
      {"F4 alone", 0, kVkF4, 0, false, false},
      {"Ctrl+Tab", 0, kVkTab, 0, true, false},
      {"Ctrl+F4", 0, kVkF4, 0, true, false},
      {"Alt+A", 0, 'A', alt, false, false},
      {"the Alt key itself (VK_MENU)", 0, 18, alt, false, false},
      {"other flag bits do not count as Alt", 0, kVkTab, 0x01 | 0x10 | 0x80, false, false},
      {"negative code, Windows key", -1, kVkLeftWindows, 0, false, false},
      {"negative code, Alt+F4", -1, kVkF4, alt, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(should_swallow_key(c.code, KeyEvent{c.vk, c.flags}, c.control), c.swallowed) << c.what;
  }
}

TEST(KeyboardHook, WithoutDisplayLogsOneErrorAndReturns) {
  test::ScopedEnv no_display("DISPLAY", nullptr);
  log::Capture capture;
  run_keyboard_hook();
  auto errors = capture.messages(log::Level::Error);
  // Stops the test here on any other count, since errors[0] is read next.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("키보드 후킹 설치 실패: ")) << errors[0];
  EXPECT_FALSE(capture.contains("키보드 후킹 설치 완료 (Alt+Tab, Win, Alt+F4 차단)"));
  // Without a display the Control key reads as up, so Escape passes.
  EXPECT_EQ(keyboard_hook_proc(0, KeyEvent{kVkEscape, 0}), 0);
  // The Windows key needs no modifier, so it is swallowed even while Control reads as up.
  EXPECT_EQ(keyboard_hook_proc(0, KeyEvent{kVkRightWindows, 0}), 1);
}

}  // namespace
}  // namespace lumivista::display
