// Turns the window's SDL events into one FrameInput per drawn frame: taps
// are releases without a drag (a press alone is not a tap), two quick taps
// close together are a double tap, two fingers moving apart are a pinch.
// Taps that arrive faster than frames are drawn each get a frame of their
// own, so a slow frame loses none of them.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>

#include <SDL.h>

#include "gui/frame_input.hpp"

namespace lumivista::gui {

class FrameInputBuilder {
 public:
  static constexpr float kDragThreshold = 6.0f;       // points
  static constexpr uint32_t kDoubleTapMs = 300;
  static constexpr float kDoubleTapDistance = 30.0f;  // points
  static constexpr float kScrollPointsPerLine = 50.0f;

  // Events come in window pixels; the frame input is in points.
  void set_pixels_per_point(float ppp) { ppp_ = ppp > 0 ? ppp : 1.0f; }
  void process(const SDL_Event& e);
  // This frame's input; the per-frame parts start again from nothing.
  FrameInput take(Vec2 screen_size);
  // A tap waits for the next frame: draw it without waiting for input. That
  // includes the newest tap once the frames ended early by it are taken.
  bool has_waiting_frame() const { return !waiting_.empty() || frame_.click.has_value(); }

 private:
  void press(Vec2 p);
  void release(Vec2 p, uint32_t timestamp);
  void move_to(Vec2 p, Vec2 rel);
  float finger_distance() const;

  Vec2 points(float x, float y) const { return Vec2{x / ppp_, y / ppp_}; }

  float ppp_ = 1.0f;
  FrameInput frame_;
  std::deque<FrameInput> waiting_;  // frames ended early by a second tap, oldest first
  Vec2 screen_size_{1, 1};
  std::optional<Vec2> pos_;
  bool button_down_ = false;
  bool pressed_this_frame_ = false;
  bool dragging_ = false;
  Vec2 press_pos_;
  std::optional<uint32_t> last_tap_time_;
  Vec2 last_tap_pos_;
  std::map<SDL_FingerID, Vec2> fingers_;  // normalised 0..1
  float pinch_distance_ = 0;
  std::set<SDL_Keycode> keys_down_;
};

}  // namespace lumivista::gui
