/*
 * Folds SDL events into a pending frame that the window collects once per drawn frame. Mouse
 * positions are scaled to points before the press, move and release handlers see them, so the
 * scale must be set before an event is processed. Fingers stay normalised and are measured with
 * the screen size of the latest take(). A second tap before the frame is taken moves the pending
 * frame to a queue, which take() empties oldest first before it returns to the live state.
 */
#include "gui/view/sdl_input.hpp"

#include <cmath>

namespace lumivista::gui {

namespace {

float distance(Vec2 a, Vec2 b) { return std::hypot(a.x - b.x, a.y - b.y); }

}  // namespace

void FrameInputBuilder::press(Vec2 p) {
  pos_ = p;
  button_down_ = true;
  pressed_this_frame_ = true;
  dragging_ = false;
  press_pos_ = p;
}

void FrameInputBuilder::release(Vec2 p, uint32_t timestamp) {
  pos_ = p;
  // A release whose press was forgotten, as after a focus loss, only moves the pointer.
  if (!button_down_) return;
  button_down_ = false;
  // Dragging stays set until the next press, so moving 10 points away and back is still no tap.
  if (dragging_ || distance(p, press_pos_) > kDragThreshold) return;
  if (frame_.click) {
    // The frame already holds a tap: it ends here, and this one starts the next.
    frame_.pointer_down = true;
    waiting_.push_back(frame_);
    frame_ = FrameInput{};
  }
  frame_.click = p;
  // Taps at 1000 and 1250 ms, 10 points apart, pair up. The unsigned difference stays right when
  // the timestamp wraps.
  if (last_tap_time_ && timestamp - *last_tap_time_ <= kDoubleTapMs &&
      distance(p, last_tap_pos_) <= kDoubleTapDistance) {
    frame_.double_tap = true;
    last_tap_time_.reset();  // a third tap starts a new pair
  } else {
    last_tap_time_ = timestamp;
    last_tap_pos_ = p;
  }
}

void FrameInputBuilder::move_to(Vec2 p, Vec2 rel) {
  pos_ = p;
  frame_.pointer_delta.x += rel.x;
  frame_.pointer_delta.y += rel.y;
  if (!button_down_) return;
  frame_.drag_delta.x += rel.x;
  frame_.drag_delta.y += rel.y;
  if (distance(p, press_pos_) > kDragThreshold) dragging_ = true;
}

float FrameInputBuilder::finger_distance() const {
  if (fingers_.size() < 2) return 0;
  // Scaled before measuring, as a normalised step covers different lengths across and down unless
  // the screen is square.
  auto a = fingers_.begin()->second, b = std::next(fingers_.begin())->second;
  return distance(Vec2{a.x * screen_size_.x, a.y * screen_size_.y}, Vec2{b.x * screen_size_.x, b.y * screen_size_.y});
}

void FrameInputBuilder::process(const SDL_Event& e) {
  switch (e.type) {
    case SDL_MOUSEMOTION:
      move_to(points(float(e.motion.x), float(e.motion.y)), points(float(e.motion.xrel), float(e.motion.yrel)));
      break;
    case SDL_MOUSEBUTTONDOWN:
      press(points(float(e.button.x), float(e.button.y)));
      break;
    case SDL_MOUSEBUTTONUP:
      release(points(float(e.button.x), float(e.button.y)), e.button.timestamp);
      break;
    case SDL_MOUSEWHEEL:
      frame_.scroll_y += e.wheel.preciseY * kScrollPointsPerLine;
      break;
    case SDL_FINGERDOWN:
    case SDL_FINGERMOTION: {
      fingers_[e.tfinger.fingerId] = Vec2{e.tfinger.x, e.tfinger.y};
      float d = finger_distance();
      // Ratios multiply within a frame: 100 to 110 to 121 points gives 1.21.
      if (e.type == SDL_FINGERMOTION && pinch_distance_ > 0 && d > 0) frame_.zoom_delta *= d / pinch_distance_;
      pinch_distance_ = d;
      break;
    }
    case SDL_FINGERUP:
      fingers_.erase(e.tfinger.fingerId);
      // Measured again so that the next motion is not compared with a lifted finger.
      pinch_distance_ = finger_distance();
      break;
    case SDL_KEYDOWN:
      keys_down_.insert(e.key.keysym.sym);
      if (e.key.keysym.sym == SDLK_ESCAPE && !e.key.repeat) frame_.escape_pressed = true;
      break;
    case SDL_KEYUP:
      keys_down_.erase(e.key.keysym.sym);
      break;
    case SDL_WINDOWEVENT:
      if (e.window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
        keys_down_.clear();  // their releases go to another window
        button_down_ = false;
        fingers_.clear();
        pinch_distance_ = 0;
      }
      break;
    default:
      break;
  }
}

FrameInput FrameInputBuilder::take(Vec2 screen_size) {
  screen_size_ = screen_size;
  if (!waiting_.empty()) {
    FrameInput out = waiting_.front();
    waiting_.pop_front();
    out.screen_size = screen_size;
    out.pointer = out.click;
    out.any_key_down = !keys_down_.empty();
    return out;
  }
  FrameInput out = frame_;
  out.screen_size = screen_size;
  out.pointer = pos_;
  // A press and release between two frames still shows as down for one frame.
  out.pointer_down = button_down_ || pressed_this_frame_ || !fingers_.empty();
  out.any_key_down = !keys_down_.empty();
  frame_ = FrameInput{};
  pressed_this_frame_ = false;
  return out;
}

}  // namespace lumivista::gui
