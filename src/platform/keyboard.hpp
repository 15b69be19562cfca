// The keyboard as the desktop shares it: key combinations taken system-wide
// before any window sees them, and which keys are held right now. Here both
// go through the X display of $DISPLAY.
#pragma once

#include <initializer_list>
#include <memory>
#include <span>

#include "common/error.hpp"

namespace lumivista::platform {

enum class Key { Tab, Escape, F4, LeftSuper, RightSuper, LeftControl, RightControl, LeftShift, RightShift };

// Modifier bits of a key combination.
inline constexpr unsigned kShiftModifier = 1u << 0;
inline constexpr unsigned kLockModifier = 1u << 1;  // Caps Lock
inline constexpr unsigned kControlModifier = 1u << 2;
inline constexpr unsigned kAltModifier = 1u << 3;
inline constexpr unsigned kNumLockModifier = 1u << 4;
inline constexpr unsigned kSuperModifier = 1u << 5;
inline constexpr unsigned kAllModifiers = (1u << 6) - 1;

// A key pressed with exactly these modifiers held, or with any of them.
struct KeyCombination {
  Key key;
  unsigned modifiers = 0;
  bool any_modifiers = false;
};

// Combinations taken from every window for as long as the grab lives.
class KeyGrab {
 public:
  // Opens the display and takes every combination. Fails with "cannot open X
  // display \"<name>\"", or "key grab refused by the X server (BadAccess)"
  // when another client holds one of them (then none stays taken).
  static Result<std::unique_ptr<KeyGrab>> install(std::span<const KeyCombination> combinations);

  virtual ~KeyGrab() = default;  // gives the combinations back

  // Swallows the grabbed key presses as they arrive; returns only when the
  // display connection ends.
  virtual void serve() = 0;

  // Whether one of `keys` is held now, read through the grab's connection.
  virtual bool any_held(std::initializer_list<Key> keys) = 0;
};

}  // namespace lumivista::platform
