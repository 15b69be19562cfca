/*
 * Composes each frame of the kiosk: an optional brand header across the top and, below it, one
 * panel whose content follows the model's current screen. `draw` is the entry point; it empties
 * the list of tap targets, which the widget helpers then fill again while the screen is drawn. The
 * slideshow also serves as the backdrop for the two print overlays. Positions come from the
 * viewport and the layout helpers, and fonts from the shared FontBook, with ImGui's current font
 * standing in when none is baked.
 */
#include "gui/view/kiosk_view.hpp"

#include <imgui.h>

namespace lumivista::gui {

namespace {

// Both windows are placed anew in every frame, so ImGui must not move them, remember their
// positions or raise them when touched. Wheel scrolling is off.
constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                         ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoFocusOnAppearing;

ImU32 rgba(int r, int g, int b, int a = 255) { return IM_COL32(r, g, b, a); }

ImTextureID texture_id(const Texture& t) {
  return reinterpret_cast<ImTextureID>(static_cast<intptr_t>(t.native_id()));
}

// `r` is relative to `origin`, so the origin is added here to get the screen coordinates the draw
// list expects.
void draw_texture(ImDrawList* dl, const Texture& t, ImVec2 origin, const Rect& r) {
  ImVec2 p0(origin.x + r.x, origin.y + r.y);
  dl->AddImage(texture_id(t), p0, ImVec2(p0.x + r.w, p0.y + r.h));
}

}  // namespace

// `tap_button` and the code that predicts button widths read this padding from the style. `draw`
// resets only the colours in each frame, so these sizes last.
void apply_kiosk_style(ImGuiStyle& style) {
  style.ItemSpacing = ImVec2(12, 12);
  style.FramePadding = ImVec2(20, 14);
}

void KioskView::draw(KioskApp& app) {
  targets_.clear();
  ImGui::StyleColorsDark();  // the theme is applied every frame
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  float top = 0;
  if (app.shows_brand_header()) {
    draw_brand_header(app.brand_text(), vp->Size.x);
    // The panel starts below the header and takes what is left: on a viewport 1920 high it is 1750
    // high. Without the header it fills the whole viewport.
    top = kHeaderHeight;
  }

  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x, vp->Pos.y + top));
  ImGui::SetNextWindowSize(ImVec2(vp->Size.x, std::max(vp->Size.y - top, 0.0f)));
  // Pushed before Begin, which is where a window reads its padding, border and rounding. End and
  // the matching pop of three must be reached for every screen, so a case may not return early.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kPanelMargin, kPanelMargin));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::Begin("central_panel", nullptr, kPanelFlags);
  switch (app.screen()) {
    case KioskScreen::Slideshow:
      draw_slideshow(app);
      break;
    case KioskScreen::Printing:
      draw_slideshow(app);
      draw_print_overlay(app);
      break;
    case KioskScreen::PrintDone:
      draw_slideshow(app);
      draw_done_overlay(app);
      break;
    case KioskScreen::Gallery:
      draw_gallery(app);
      break;
    case KioskScreen::Preview:
      draw_preview(app);
      break;
    case KioskScreen::AdminPin:
      draw_admin_pin_pad(app);
      break;
    case KioskScreen::Settings:
      draw_settings_panel(app);
      break;
  }
  ImGui::End();
  ImGui::PopStyleVar(3);
}

void KioskView::draw_brand_header(const std::string& brand, float width) {
  ImGui::SetNextWindowPos(ImGui::GetMainViewport()->Pos);
  ImGui::SetNextWindowSize(ImVec2(width, kHeaderHeight));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 8));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::ColorConvertU32ToFloat4(rgba(0, 0, 0, 200)));
  ImGui::Begin("brand_header", nullptr, kPanelFlags | ImGuiWindowFlags_NoInputs);
  ImFont* f = fonts_.font(kBrandPoints, FontStyle::Bold);
  if (!f) f = ImGui::GetFont();
  const char* text = brand.c_str();
  const char* end = text + brand.size();
  // 140 points, or less when a venue's name would not fit across.
  float size = kBrandPoints;
  // Text width grows in proportion to the size, so one division is enough. On a width of 1080 the
  // room is 1064; a name measuring 1330 at 140 points is scaled by 0.8 to 112 points and then
  // fills the room exactly.
  float w = f->CalcTextSizeA(size, FLT_MAX, 0, text, end).x;
  float room = std::max(width - 2 * kPanelMargin, 1.0f);
  if (w > room) {
    size *= room / w;
    w = room;
  }
  ImVec2 at = ImGui::GetCursorScreenPos();
  // The header's height less 8 points of padding at top and bottom, 154 in all; a full-size text
  // thus starts 7 points below the cursor.
  float h = kHeaderHeight - 16;
  ImGui::GetWindowDrawList()->AddText(f, size, ImVec2(at.x + std::max((width - w) / 2, 0.0f), at.y + (h - size) / 2),
                                      rgba(255, 255, 255), text, end);
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
}

void KioskView::draw_slideshow(const KioskApp& app) {
  const auto& ss = app.slideshow();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 origin = ImGui::GetCursorScreenPos();
  ImVec2 avail = ImGui::GetContentRegionAvail();

  // `cx` is the middle of the text but `y` is its top edge, so callers subtract the line height
  // themselves.
  auto text_at = [&](std::string_view text, float size, FontStyle style, ImU32 colour, float cx, float y) {
    ImFont* f = fonts_.font(size, style);
    if (!f) f = ImGui::GetFont();
    ImVec2 sz = f->CalcTextSizeA(font_points(f), FLT_MAX, 0, text.data(), text.data() + text.size());
    dl->AddText(f, font_points(f), ImVec2(cx - sz.x / 2, y), colour, text.data(), text.data() + text.size());
    return sz;
  };

  if (ss.empty()) {
    std::string_view t = ss.empty_text();
    ImFont* f = fonts_.font(36, FontStyle::Bold);
    float h = f ? font_points(f) : 36;
    text_at(t, 36, FontStyle::Bold, rgba(255, 255, 255), origin.x + avail.x / 2, origin.y + (avail.y - h) / 2);
    return;
  }

  // Relies on the empty case having returned above and on `current` being a valid index into
  // `slides`.
  const Slide& slide = ss.slides[ss.current];
  if (slide.texture) {
    std::optional<Vec2> qr;
    if (slide.qr_path && slide.qr_texture) {
      qr = Vec2{float(slide.qr_texture->width()), float(slide.qr_texture->height())};
    }
    auto layout = layout_slide(Vec2{avail.x, avail.y},
                               Vec2{float(slide.texture->width()), float(slide.texture->height())}, qr);
    draw_texture(dl, *slide.texture, origin, layout.photo);
    // The QR texture is not checked again here: this depends on `layout_slide` giving a QR
    // rectangle only when it was passed a QR size.
    if (layout.qr) draw_texture(dl, *slide.qr_texture, origin, *layout.qr);
  }

  // Counter from the bottom up: 10 points of space, the position, and above
  // it the loading line while pictures are still arriving.
  float y = origin.y + avail.y - 10;
  float cx = origin.x + avail.x / 2;
  std::string counter = ss.counter_text();
  ImFont* cf = fonts_.font(16);
  y -= cf ? font_points(cf) : 16;
  text_at(counter, 16, FontStyle::Regular, rgba(200, 200, 200, 120), cx, y);
  if (auto loading = ss.loading_text()) {
    ImFont* lf = fonts_.font(13);
    // Moves up by the style's spacing plus this line's own height: with a spacing of 12 and a 13
    // point font, the line starts 25 points above the top of the counter.
    y -= ImGui::GetStyle().ItemSpacing.y + (lf ? font_points(lf) : 13);
    text_at(*loading, 13, FontStyle::Regular, rgba(150, 150, 150, 100), cx, y);
  }
}

}  // namespace lumivista::gui
