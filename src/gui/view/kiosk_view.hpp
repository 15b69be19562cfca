// Draws the kiosk model with Dear ImGui: the brand header, the central panel
// and the current screen. Widgets that act (buttons) call back into the
// model; everything else is read from it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/kiosk_app.hpp"
#include "gui/power_menu.hpp"
#include "gui/view/fonts.hpp"

namespace lumivista::gui {

// Style set once at start: body text 22, item spacing 12 x 12, button padding 20 x 14.
void apply_kiosk_style(ImGuiStyle& style);

class KioskView {
 public:
  explicit KioskView(FontBook& fonts) : fonts_(fonts) {}

  // Within an ImGui frame, after `app.update`.
  void draw(KioskApp& app);
  // The buttons, cards and list entries of the last frame that were in sight.
  const std::vector<TapTarget>& tap_targets() const { return targets_; }

  static constexpr float kHeaderHeight = 170;
  static constexpr float kPanelMargin = 8;
  static constexpr float kBrandPoints = 140;

 private:
  void draw_brand_header(const std::string& brand, float width);
  void draw_slideshow(const KioskApp& app);
  // The screens of kiosk_screens.cpp.
  void draw_gallery(KioskApp& app);
  void draw_gallery_card(KioskApp& app, size_t index, float card_width, float side, std::optional<size_t>& tapped);
  void draw_preview(KioskApp& app);
  void draw_print_overlay(const KioskApp& app);
  void draw_done_overlay(const KioskApp& app);
  void draw_admin_pin_pad(KioskApp& app);
  void handle_pin_key_row(const KioskApp& app, const PinKeyRow& row, std::optional<std::string_view>& key);
  void draw_settings_panel(KioskApp& app);
  std::optional<PowerButton> draw_power_menu(const KioskApp& app);

  // A button that reports this frame's tap (a release without a drag) on
  // it; `fill` colours it.
  bool tap_button(const KioskApp& app, const std::string& label, float text_size, ImVec2 min_size,
                  std::optional<ImU32> fill = std::nullopt, std::optional<ImU32> text = std::nullopt);
  // Text at `size` points, horizontally centred in the panel.
  void centred_text(std::string_view text, float size, FontStyle style = FontStyle::Regular,
                    std::optional<ImU32> colour = std::nullopt);
  ImFont* font_or_default(float size, FontStyle style = FontStyle::Regular) const;
  bool item_tapped(const KioskApp& app) const;
  // Notes the last item as a tap target of this frame, when it is visible.
  void note_target(std::string label);

  FontBook& fonts_;
  std::vector<TapTarget> targets_;
};

}  // namespace lumivista::gui
