// Draws the kiosk model with Dear ImGui: the brand header, the central panel
// and the current screen. Widgets that act (buttons) call back into the
// model; everything else is read from it.
#pragma once

#include "gui/kiosk_app.hpp"
#include "gui/view/fonts.hpp"

namespace lumivista::gui {

// Style set once at start: body text 22, item spacing 12 x 12, button padding 20 x 14.
void apply_kiosk_style(ImGuiStyle& style);

class KioskView {
 public:
  explicit KioskView(FontBook& fonts) : fonts_(fonts) {}

  // Within an ImGui frame, after `app.update`.
  void draw(KioskApp& app);

  static constexpr float kHeaderHeight = 170;
  static constexpr float kPanelMargin = 8;

 private:
  void draw_brand_header(float width);
  void draw_slideshow(const KioskApp& app);
  void draw_gallery(KioskApp& app);

  FontBook& fonts_;
};

}  // namespace lumivista::gui
