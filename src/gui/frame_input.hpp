// What the visitor did during one frame, as the kiosk model sees it. The view
// fills it from the window's events; tests write it by hand.
#pragma once

#include <optional>

namespace lumivista::gui {

struct Vec2 {
  float x = 0, y = 0;
  bool operator==(const Vec2&) const = default;
};

// A rectangle in points: its top-left corner and its size.
struct Rect {
  float x = 0, y = 0, w = 0, h = 0;
  bool contains(Vec2 p) const { return p.x >= x && p.y >= y && p.x < x + w && p.y < y + h; }
};

struct FrameInput {
  Vec2 screen_size;                // inner size of the window, in points
  std::optional<Vec2> click;       // a tap (press and release without a drag) in this frame, where it ended
  std::optional<Vec2> pointer;     // pointer position, when known
  bool pointer_down = false;       // a mouse button or a finger is held
  Vec2 pointer_delta;              // pointer movement in this frame
  Vec2 drag_delta;                 // movement while held in this frame
  bool double_tap = false;         // the second of two quick taps close together
  float zoom_delta = 1.0f;         // two-finger pinch: distance ratio in this frame
  float scroll_y = 0;              // vertical wheel scroll, in points
  bool escape_pressed = false;
  bool any_key_down = false;

  // Input that restarts the idle timer.
  bool has_activity() const {
    return click.has_value() || pointer_down || pointer_delta.x != 0 || pointer_delta.y != 0 ||
           escape_pressed || any_key_down;
  }
};

}  // namespace lumivista::gui
