// Keyboard lock-down of the unattended kiosk: the keys and combinations that
// would let a visitor leave the kiosk screen (Windows keys, Alt+Tab, Alt+Esc,
// Alt+F4, Ctrl+Esc) are swallowed system-wide.
//
// The decision is a pure function of one key event. Where an X display
// exists, the hook thread grabs exactly the combinations that decision
// swallows (platform/keyboard), so they never reach another window.
#pragma once

#include <cstdint>

namespace lumivista::display {

// Virtual-key codes of the keys the lock-down looks at.
inline constexpr uint32_t kVkTab = 9;
inline constexpr uint32_t kVkEscape = 27;
inline constexpr uint32_t kVkLeftWindows = 91;
inline constexpr uint32_t kVkRightWindows = 92;
inline constexpr uint32_t kVkF4 = 115;
// Flag bit of a low-level key event set while an Alt key is down.
inline constexpr uint32_t kAltDownFlag = 0x20;

// A key event as a low-level keyboard hook receives it.
struct KeyEvent {
  uint32_t vk_code = 0;
  uint32_t flags = 0;
};

// True when the event must be swallowed. A negative hook code is always
// passed on; presses and releases are treated alike.
constexpr bool should_swallow_key(int code, KeyEvent event, bool control_down) {
  if (code < 0) return false;
  if (event.vk_code == kVkLeftWindows || event.vk_code == kVkRightWindows) return true;
  if (event.flags & kAltDownFlag) {
    return event.vk_code == kVkTab || event.vk_code == kVkEscape || event.vk_code == kVkF4;
  }
  return event.vk_code == kVkEscape && control_down;
}

// Whether a Control key is held right now (false without a display).
bool control_key_down();

// The hook procedure: 1 swallows the event, 0 passes it on.
long keyboard_hook_proc(int code, KeyEvent event);

// Body of the keyboard-hook thread: installs the grabs and serves them for the
// life of the process. Without a display, or when the grabs are refused, it
// logs one error line and returns.
void run_keyboard_hook();

// There is no taskbar here: nothing is hidden and nothing is logged.
void hide_taskbar();

}  // namespace lumivista::display
