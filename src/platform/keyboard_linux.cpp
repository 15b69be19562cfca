// The keyboard on Linux: XGrabKey on the root window takes a combination from
// every other client; XQueryKeymap tells which keys are down.
// Our headers come first: Xlib defines Status, True and False as macros.
#include "platform/keyboard.hpp"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <string>

namespace lumivista::platform {

namespace {

// Grab refusals arrive asynchronously through the error handler.
std::atomic<bool> g_grab_refused{false};

int record_grab_error(Display*, XErrorEvent* e) {
  if (e->error_code == BadAccess) g_grab_refused = true;
  return 0;
}

KeySym keysym_of(Key key) {
  switch (key) {
    case Key::Tab: return XK_Tab;
    case Key::Escape: return XK_Escape;
    case Key::F4: return XK_F4;
    case Key::LeftSuper: return XK_Super_L;
    case Key::RightSuper: return XK_Super_R;
    case Key::LeftControl: return XK_Control_L;
    case Key::RightControl: return XK_Control_R;
    case Key::LeftShift: return XK_Shift_L;
    case Key::RightShift: return XK_Shift_R;
  }
  return NoSymbol;
}

// Our modifier bits in X's order of masks.
constexpr std::array<unsigned, 6> kXModifierMasks{ShiftMask, LockMask, ControlMask, Mod1Mask, Mod2Mask, Mod4Mask};

unsigned x_modifier_mask(unsigned modifiers) {
  unsigned mask = 0;
  for (size_t i = 0; i < kXModifierMasks.size(); ++i) {
    if (modifiers & (1u << i)) mask |= kXModifierMasks[i];
  }
  return mask;
}

class XKeyGrab final : public KeyGrab {
 public:
  explicit XKeyGrab(Display* display) : display_(display) {}
  ~XKeyGrab() override {
    XUngrabKey(display_, AnyKey, AnyModifier, DefaultRootWindow(display_));
    XCloseDisplay(display_);
  }
  XKeyGrab(const XKeyGrab&) = delete;
  XKeyGrab& operator=(const XKeyGrab&) = delete;

  // Gives a message when the server refused one of the grabs.
  std::string grab(std::span<const KeyCombination> combinations) {
    Window root = DefaultRootWindow(display_);
    g_grab_refused = false;
    auto previous = XSetErrorHandler(record_grab_error);
    for (const auto& c : combinations) {
      KeyCode kc = XKeysymToKeycode(display_, keysym_of(c.key));
      if (kc == 0) continue;
      unsigned mask = c.any_modifiers ? AnyModifier : x_modifier_mask(c.modifiers);
      XGrabKey(display_, kc, mask, root, False, GrabModeAsync, GrabModeAsync);
    }
    XSync(display_, False);
    XSetErrorHandler(previous);
    // The grabs that did hold go with the connection.
    return g_grab_refused ? "key grab refused by the X server (BadAccess)" : "";
  }

  // Grabbed key events are delivered here instead of to the focused window;
  // taking them off the queue is all it takes to swallow them.
  void serve() override {
    XEvent ev;
    while (XNextEvent(display_, &ev) == 0) {
    }
  }

  bool any_held(std::initializer_list<Key> keys) override {
    char down[32];
    XQueryKeymap(display_, down);
    for (Key key : keys) {
      KeyCode kc = XKeysymToKeycode(display_, keysym_of(key));
      if (kc != 0 && (down[kc / 8] & (1 << (kc % 8)))) return true;
    }
    return false;
  }

 private:
  Display* display_;
};

}  // namespace

Result<std::unique_ptr<KeyGrab>> KeyGrab::install(std::span<const KeyCombination> combinations) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    const char* name = std::getenv("DISPLAY");
    return fail("cannot open X display \"{}\"", name ? name : "");
  }
  auto grab = std::make_unique<XKeyGrab>(display);
  if (std::string refused = grab->grab(combinations); !refused.empty()) return fail(std::move(refused));
  return std::unique_ptr<KeyGrab>(std::move(grab));
}

}  // namespace lumivista::platform
