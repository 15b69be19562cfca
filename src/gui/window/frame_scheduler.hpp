// When the frame loop draws: on input (that frame and one more, so the GUI
// can show what a press or release changed), when the model's repaint delay
// has passed, or when something asks for a frame at once. In between the loop
// sleeps in the event wait, never spinning.
#pragma once

#include <chrono>
#include <optional>

namespace lumivista::gui {

class FrameScheduler {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  void on_input() { frames_owed_ = 2; }
  void request_frame() { frames_owed_ = frames_owed_ > 1 ? frames_owed_ : 1; }

  // After a frame was drawn at `now`; `repaint_after` is the model's wish.
  void on_frame_drawn(time_point now, std::optional<std::chrono::milliseconds> repaint_after) {
    if (frames_owed_ > 0) --frames_owed_;
    deadline_ = repaint_after ? std::optional(now + *repaint_after) : std::nullopt;
  }

  bool frame_due(time_point now) const { return frames_owed_ > 0 || (deadline_ && now >= *deadline_); }

  // How long the loop may wait for events before drawing: zero when a frame
  // is due, none when only input can bring the next one.
  std::optional<std::chrono::milliseconds> wait_timeout(time_point now) const {
    if (frame_due(now)) return std::chrono::milliseconds(0);
    if (!deadline_) return std::nullopt;
    return std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - now);
  }

 private:
  int frames_owed_ = 1;  // the first frame
  std::optional<time_point> deadline_;
};

}  // namespace lumivista::gui
