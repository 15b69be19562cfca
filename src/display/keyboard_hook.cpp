#include "display/keyboard_hook.hpp"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <string>

#include "common/log.hpp"

namespace lumivista::display {

namespace {

constexpr std::string_view kLog = "lumivista::gui::keyboard_hook";

// The display of the hook thread, once it is open; the Control key is read
// through it.
std::atomic<Display*> g_hook_display{nullptr};

// Grab refusals arrive asynchronously through the error handler.
std::atomic<bool> g_grab_refused{false};

int record_grab_error(Display*, XErrorEvent* e) {
  if (e->error_code == BadAccess) g_grab_refused = true;
  return 0;
}

struct KeyMapping {
  KeySym keysym;
  uint32_t vk_code;
};

// The keys the lock-down decides on that depend on modifiers.
constexpr std::array<KeyMapping, 3> kModifiedKeys{{
    {XK_Tab, kVkTab},
    {XK_Escape, kVkEscape},
    {XK_F4, kVkF4},
}};

// Modifiers a combination may carry; Lock and Mod2 (Num Lock) are included
// so a grab holds whatever the lock keys' state.
constexpr std::array<unsigned, 6> kModifierBits{ShiftMask, LockMask, ControlMask, Mod1Mask, Mod2Mask, Mod4Mask};

// Grabs every key and modifier combination that should_swallow_key swallows.
std::string install_grabs(Display* display) {
  Window root = DefaultRootWindow(display);
  g_grab_refused = false;
  auto previous = XSetErrorHandler(record_grab_error);

  for (KeySym sym : {KeySym{XK_Super_L}, KeySym{XK_Super_R}}) {
    KeyCode kc = XKeysymToKeycode(display, sym);
    if (kc != 0) XGrabKey(display, kc, AnyModifier, root, False, GrabModeAsync, GrabModeAsync);
  }
  for (const auto& key : kModifiedKeys) {
    KeyCode kc = XKeysymToKeycode(display, key.keysym);
    if (kc == 0) continue;
    for (unsigned combo = 0; combo < (1u << kModifierBits.size()); ++combo) {
      unsigned mask = 0;
      for (size_t i = 0; i < kModifierBits.size(); ++i) {
        if (combo & (1u << i)) mask |= kModifierBits[i];
      }
      KeyEvent event{key.vk_code, (mask & Mod1Mask) ? kAltDownFlag : 0u};
      if (should_swallow_key(0, event, (mask & ControlMask) != 0)) {
        XGrabKey(display, kc, mask, root, False, GrabModeAsync, GrabModeAsync);
      }
    }
  }
  XSync(display, False);
  XSetErrorHandler(previous);
  if (g_grab_refused) {
    XUngrabKey(display, AnyKey, AnyModifier, root);
    XSync(display, False);
    return "key grab refused by the X server (BadAccess)";
  }
  return {};
}

}  // namespace

bool control_key_down() {
  Display* display = g_hook_display.load();
  if (!display) return false;
  char keys[32];
  XQueryKeymap(display, keys);
  for (KeySym sym : {KeySym{XK_Control_L}, KeySym{XK_Control_R}}) {
    KeyCode kc = XKeysymToKeycode(display, sym);
    if (kc != 0 && (keys[kc / 8] & (1 << (kc % 8)))) return true;
  }
  return false;
}

long keyboard_hook_proc(int code, KeyEvent event) {
  if (code < 0) return 0;
  bool control = event.vk_code == kVkEscape && !(event.flags & kAltDownFlag) && control_key_down();
  return should_swallow_key(code, event, control) ? 1 : 0;
}

void run_keyboard_hook() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    const char* name = std::getenv("DISPLAY");
    log::error(kLog, "키보드 후킹 설치 실패: {}",
               fmt::format("cannot open X display \"{}\"", name ? name : ""));
    return;
  }
  if (std::string refused = install_grabs(display); !refused.empty()) {
    log::error(kLog, "키보드 후킹 설치 실패: {}", refused);
    XCloseDisplay(display);
    return;
  }
  g_hook_display = display;
  log::info(kLog, "키보드 후킹 설치 완료 (Alt+Tab, Win, Alt+F4 차단)");

  // Grabbed key events are delivered here instead of to the focused window;
  // taking them off the queue is all it takes to swallow them. Nothing ends
  // the loop, so the grabs last for the life of the process.
  XEvent ev;
  while (XNextEvent(display, &ev) == 0) {
  }
  g_hook_display = nullptr;
  XUngrabKey(display, AnyKey, AnyModifier, DefaultRootWindow(display));
  XCloseDisplay(display);
  log::info(kLog, "키보드 후킹 해제");
}

void hide_taskbar() {}

}  // namespace lumivista::display
