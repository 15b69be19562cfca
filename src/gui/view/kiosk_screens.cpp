// Drawing of the gallery, preview, print overlays, PIN pad and settings
// screens. Their state and rules live in the model; here the widgets are laid
// out and a tap on one is reported back. A tap counts only when the model's
// frame input has one too (a release without a drag), so a drag that scrolls
// the gallery never picks the card it started on.
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "gui/power_menu.hpp"
#include "gui/settings_panel.hpp"
#include "gui/view/kiosk_view.hpp"

namespace lumivista::gui {

namespace {

ImU32 rgba(int r, int g, int b, int a = 255) { return IM_COL32(r, g, b, a); }

// ImGui takes textures as an opaque handle, so the integer id is first widened to pointer size and
// only then reinterpreted; both steps matter where the id is narrower than a pointer.
ImTextureID texture_id(const Texture& t) {
  return reinterpret_cast<ImTextureID>(static_cast<intptr_t>(t.native_id()));
}

// Measures at `font_points`, the size the draw calls here also use, so positions worked out from
// the result match what is drawn. FLT_MAX and 0 turn off clipping and wrapping, and the end
// pointer is passed because a string_view need not end in a null.
ImVec2 text_size(ImFont* f, std::string_view text) {
  return f->CalcTextSizeA(font_points(f), FLT_MAX, 0, text.data(), text.data() + text.size());
}

// A texture fitted into side x side, its aspect ratio kept.
ImVec2 fit_square(const Texture& t, float side) {
  // Sides count as at least 1, so a texture with a zero dimension cannot cause a division by zero.
  // The smaller ratio wins: 1200 x 800 into 300 gives min(0.25, 0.375) = 0.25, hence 300 x 200.
  // Small textures are enlarged by the same rule.
  float w = float(std::max(t.width(), 1u)), h = float(std::max(t.height(), 1u));
  float s = std::min(side / w, side / h);
  return ImVec2(w * s, h * s);
}

void add_text_centred(ImDrawList* dl, ImFont* f, ImVec2 centre, ImU32 colour, std::string_view text) {
  ImVec2 sz = text_size(f, text);
  dl->AddText(f, font_points(f), ImVec2(centre.x - sz.x / 2, centre.y - sz.y / 2), colour, text.data(),
              text.data() + text.size());
}

constexpr ImU32 kSelectedFill = IM_COL32(0, 150, 200, 255);
constexpr ImU32 kPlainFill = IM_COL32(50, 50, 70, 255);

}  // namespace

// FontBook returns null until its atlas is built; falling back to ImGui's current font lets
// callers measure and draw without checking for null.
ImFont* KioskView::font_or_default(float size, FontStyle style) const {
  ImFont* f = fonts_.font(size, style);
  return f ? f : ImGui::GetFont();
}

// Draws the button and answers through `item_tapped`; the result of ImGui::Button is deliberately
// dropped. The label serves three ends: the visible text, ImGui's id for the widget and the name
// in the tap target list. Two buttons with one label in the same window therefore need a PushID
// around them.
bool KioskView::tap_button(const KioskApp& app, const std::string& label, float text_size_pt, ImVec2 min_size,
                           std::optional<ImU32> fill, std::optional<ImU32> text) {
  fonts_.require(label);
  ImGui::PushFont(font_or_default(text_size_pt));
  // Counts the pushed colours so that the single pop below removes exactly as many, whichever of
  // the optional colours were given.
  int colours = 0;
  if (fill) {
    ImGui::PushStyleColor(ImGuiCol_Button, *fill);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, *fill);
    colours += 2;
  }
  if (text) {
    ImGui::PushStyleColor(ImGuiCol_Text, *text);
    ++colours;
  }
  // A button is at least `min_size` and never smaller than its text.
  ImVec2 natural = ImGui::CalcTextSize(label.c_str(), nullptr, true);
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  // With a padding of 20 x 14 and a minimum of 120 x 44, a text of 150 x 22 gives 190 x 50. A
  // minimum of 0 x 0 yields the natural size. Callers that centre, right-align or wrap a button
  // repeat this width formula beforehand, so a change here must be made there too.
  ImVec2 size(std::max(min_size.x, natural.x + 2 * pad.x), std::max(min_size.y, natural.y + 2 * pad.y));
  ImGui::Button(label.c_str(), size);
  ImGui::PopStyleColor(colours);
  ImGui::PopFont();
  // Both calls read ImGui's last item, so no other widget may be submitted between the button and
  // them. Popping the style and font does not change the last item.
  note_target(label);
  return item_tapped(app);
}

void KioskView::note_target(std::string label) {
  if (!ImGui::IsItemVisible()) return;
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  // Only what lies inside its window's visible part can be tapped.
  ImVec2 wa = ImGui::GetWindowPos();
  ImVec2 wb(wa.x + ImGui::GetWindowWidth(), wa.y + ImGui::GetWindowHeight());
  // Cuts the item down to its window: an item from y 150 to 210 in a window that starts at y 170
  // is noted as 170 to 210, 40 high.
  a = ImVec2(std::max(a.x, wa.x), std::max(a.y, wa.y));
  b = ImVec2(std::min(b.x, wb.x), std::min(b.y, wb.y));
  // Nothing is left after the cut, so the item cannot be tapped and is not noted.
  if (b.x <= a.x || b.y <= a.y) return;
  targets_.push_back(TapTarget{std::move(label), Rect{a.x, a.y, b.x - a.x, b.y - a.y}});
}

// The frame's tap lies on the last item, in the visible part of its window,
// and no other window (an open drop-down list) covers it there. The toolkit's
// own click is not used: it would also fire after a drag, and it comes a
// frame late when a quick tap's press and release arrive together.
bool KioskView::item_tapped(const KioskApp& app) const {
  auto tap = app.view_tap();
  if (!tap) return false;
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  ImVec2 wa = ImGui::GetWindowPos();
  ImVec2 wb(wa.x + ImGui::GetWindowWidth(), wa.y + ImGui::GetWindowHeight());
  // The low edges count as inside and the high edges do not, so a tap on the border shared by two
  // touching items belongs to just one of them.
  auto inside = [&](ImVec2 lo, ImVec2 hi) { return tap->x >= lo.x && tap->y >= lo.y && tap->x < hi.x && tap->y < hi.y; };
  // The flag is needed because a widget held by the press is ImGui's active item, and without the
  // flag an active item makes its window report that it is not hovered.
  return inside(a, b) && inside(wa, wb) && ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
}

void KioskView::centred_text(std::string_view text, float size, FontStyle style, std::optional<ImU32> colour) {
  fonts_.require(text);
  ImFont* f = font_or_default(size, style);
  ImGui::PushFont(f);
  float w = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
  // Positions are relative to the window. With a content region from 8 to 1072 and a text 200
  // wide, x is (1080 - 200) / 2 = 440. A text wider than the region starts at the left margin
  // instead of running off on the left.
  ImGui::SetCursorPosX(std::max((ImGui::GetWindowContentRegionMax().x + ImGui::GetWindowContentRegionMin().x - w) / 2,
                                ImGui::GetWindowContentRegionMin().x));
  if (colour) ImGui::PushStyleColor(ImGuiCol_Text, *colour);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (colour) ImGui::PopStyleColor();
  ImGui::PopFont();
}

// ---- Gallery -------------------------------------------------------------------

void KioskView::draw_gallery(KioskApp& app) {
  // Taps are gathered in `actions` while drawing and handed to the model in one call at the end,
  // so the album and item lists are not changed while the loops below walk them.
  const GalleryState& g = app.gallery();
  GalleryActions actions;

  // Top row: back to the slideshow, the heading on the right.
  actions.back = tap_button(app, "< 앨범으로", 22, ImVec2(120, 44));
  ImGui::SameLine();
  {
    ImFont* f = font_or_default(36, FontStyle::Bold);
    ImGui::PushFont(f);
    const char* heading = "이미지 선택";
    float w = ImGui::CalcTextSize(heading).x;
    // Right-aligns the heading, but never to the left of the cursor, so on a narrow panel it
    // follows the back button rather than covering it.
    ImGui::SetCursorPosX(std::max(ImGui::GetWindowContentRegionMax().x - w, ImGui::GetCursorPosX()));
    ImGui::TextUnformatted(heading);
    ImGui::PopFont();
  }

  // The album picker: a row of buttons that wraps onto further lines.
  if (!g.album_entries.empty()) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 8));
    float right = ImGui::GetWindowContentRegionMax().x;
    bool first = true;
    // Chooses the line for the next button before it is drawn. SameLine moves the cursor behind
    // the previous button, and if the new one would pass the right edge, NewLine drops it to the
    // next line. With the edge at 1072, a 120 wide button at 960 would end at 1080 and so wraps.
    // The first button has no predecessor and skips this.
    auto place = [&](const std::string& label, float min_w) {
      ImFont* f = font_or_default(18);
      // Must agree with the width `tap_button` will give the button, including its minimum, or the
      // wrapping would be decided on a wrong size.
      float w = std::max(min_w, text_size(f, label).x + 2 * ImGui::GetStyle().FramePadding.x);
      if (!first) {
        ImGui::SameLine();
        if (ImGui::GetCursorPosX() + w > right) ImGui::NewLine();
      }
      first = false;
    };
    place("전체", 80);
    if (tap_button(app, "전체", 18, ImVec2(80, 40), g.all_selected() ? kSelectedFill : kPlainFill)) {
      actions.album = std::string();
    }
    for (size_t i = 0; i < g.album_entries.size(); ++i) {
      const AlbumEntry& e = g.album_entries[i];
      std::string label = e.label();
      fonts_.require(label);
      place(label, 120);
      // ImGui derives a widget's id from its label, so the index keeps apart two albums whose
      // labels are equal, or one labelled like the button for all albums.
      ImGui::PushID(static_cast<int>(i));
      if (tap_button(app, label, 18, ImVec2(120, 40), g.is_selected(e) ? kSelectedFill : kPlainFill)) {
        actions.album = e.album_name;
      }
      ImGui::PopID();
    }
    ImGui::PopStyleVar();
  }
  ImGui::Separator();

  if (g.gallery_items.empty()) {
    std::string_view t = g.empty_text();
    fonts_.require(t);
    ImFont* f = font_or_default(22);
    ImVec2 avail = ImGui::GetContentRegionAvail();
    ImVec2 origin = ImGui::GetCursorScreenPos();
    ImVec2 sz = text_size(f, t);
    // Drawn straight onto the window's draw list, which leaves the layout cursor alone; the
    // position therefore comes from the cursor's screen position and the space that remains.
    ImGui::GetWindowDrawList()->AddText(f, font_points(f),
                                        ImVec2(origin.x + (avail.x - sz.x) / 2, origin.y + (avail.y - sz.y) / 2),
                                        ImGui::GetColorU32(ImGuiCol_Text), t.data(), t.data() + t.size());
  } else {
    float width = ImGui::GetContentRegionAvail().x;
    GalleryGrid grid = gallery_grid(width);
    ImGui::BeginChild("gallery_grid", ImVec2(0, 0), false, ImGuiWindowFlags_NoScrollbar);
    // Drag to scroll: the rows follow the finger.
    const FrameInput& in = app.frame_input();
    // Checked for the whole child window, not a card, so a drag works from the gaps as well. The
    // hover flag is required here too, since the card under the finger is the active item during
    // the drag.
    if (in.pointer_down && in.drag_delta.y != 0 &&
        ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem)) {
      // Moving the finger up gives a negative delta and a larger offset: 100 with a delta of -30
      // becomes 130. The clamp stops the rows at both ends. ImGui applies the offset when the
      // child window next begins, so the cards move one frame later.
      ImGui::SetScrollY(std::clamp(ImGui::GetScrollY() - in.drag_delta.y, 0.0f, ImGui::GetScrollMaxY()));
    }
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(24, 30));
    std::optional<size_t> tapped;
    // Two cards to a row: five items give the rows (0, 1), (2, 3) and (4).
    for (size_t k = 0; 2 * k < g.gallery_items.size(); ++k) {
      draw_gallery_card(app, 2 * k, grid.card_width, grid.image_side, tapped);
      if (2 * k + 1 < g.gallery_items.size()) {
        // The right card is pushed against the right edge. With a region 1064 wide and cards of
        // 500, the plain SameLine puts the cursor at 524 and the second moves it on to 564. When
        // the cards leave less room than that, the normal 24 point gap stays and they do not
        // overlap.
        float push = ImGui::GetWindowContentRegionMax().x - grid.card_width;
        ImGui::SameLine();
        if (push > ImGui::GetCursorPosX()) ImGui::SameLine(push);
        draw_gallery_card(app, 2 * k + 1, grid.card_width, grid.image_side, tapped);
      }
    }
    ImGui::PopStyleVar();
    ImGui::EndChild();
    // Still empty when no card was tapped; `draw_gallery_card` writes the index only on a hit.
    actions.card = tapped;
  }
  app.apply_gallery_actions(actions);
}

// One card: the thumbnail (or the file name until it arrives) and the QR
// image, on a rounded panel that is one tap target.
void KioskView::draw_gallery_card(KioskApp& app, size_t index, float c, float s, std::optional<size_t>& tapped) {
  // The whole card is one invisible button that takes up the layout space and receives the tap.
  // The panel, picture and QR image are then painted over its area through the draw list, so they
  // neither move the cursor nor take input.
  const GalleryItem& item = app.gallery().gallery_items[index];
  ImFont* label_font = font_or_default(22);
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  std::string label = item.label();
  fonts_.require(label);
  ImVec2 label_size = text_size(label_font, label);

  // Without a thumbnail the placeholder is at least a square of side `s`, and it grows when the
  // file name plus padding needs more room.
  ImVec2 photo = item.thumbnail ? fit_square(*item.thumbnail, s)
                                : ImVec2(std::max(s, label_size.x + 2 * pad.x), std::max(s, label_size.y + 2 * pad.y));
  ImVec2 qr = item.qr_thumbnail ? fit_square(*item.qr_thumbnail, s) : ImVec2(0, 0);
  // Margins of 8 above and below, and 6 between the images: a photo and a QR image each 200 high
  // make 422, the photo alone 216. The painting below steps through the same distances, so change
  // both together.
  float h = 8 + photo.y + (item.qr_thumbnail ? 6 + qr.y : 0) + 8;

  // Read before the button is submitted, because the button moves the cursor on to the next item.
  ImVec2 p0 = ImGui::GetCursorScreenPos();
  ImGui::PushID(fmt::format("gallery_card_{}", index).c_str());
  ImGui::InvisibleButton("card", ImVec2(c, h));
  ImGui::PopID();
  note_target(fmt::format("gallery_card_{}", index));
  if (item_tapped(app)) tapped = index;

  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(p0, ImVec2(p0.x + c, p0.y + h), rgba(35, 35, 50), 12);
  float inner = c - 16;
  float y = p0.y + 8;
  // Centres the photo between side margins of 8: with a card of 400 and a photo 200 wide, the
  // offset is 8 + (384 - 200) / 2 = 100.
  ImVec2 a(p0.x + 8 + (inner - photo.x) / 2, y);
  if (item.thumbnail) {
    dl->AddImageRounded(texture_id(*item.thumbnail), a, ImVec2(a.x + photo.x, a.y + photo.y), ImVec2(0, 0),
                        ImVec2(1, 1), IM_COL32_WHITE, 8);
  } else {
    dl->AddRectFilled(a, ImVec2(a.x + photo.x, a.y + photo.y), ImGui::GetColorU32(ImGuiCol_Button),
                      ImGui::GetStyle().FrameRounding);
    add_text_centred(dl, label_font, ImVec2(a.x + photo.x / 2, a.y + photo.y / 2), ImGui::GetColorU32(ImGuiCol_Text),
                     label);
  }
  y += photo.y;
  if (item.qr_thumbnail) {
    y += 6;
    ImVec2 q(p0.x + 8 + (inner - qr.x) / 2, y);
    dl->AddImageRounded(texture_id(*item.qr_thumbnail), q, ImVec2(q.x + qr.x, q.y + qr.y), ImVec2(0, 0),
                        ImVec2(1, 1), IM_COL32_WHITE, 4);
  }
}

// ---- Preview ---------------------------------------------------------------------

void KioskView::draw_preview(KioskApp& app) {
  bool back = tap_button(app, "< 뒤로", 24, ImVec2(100, 50));
  ImGui::SameLine();
  {
    ImFont* f = font_or_default(28);
    // Works out the width `tap_button` will use for the same label, text size and minimum, so that
    // the button ends at the right edge. Keep these values equal to those in the call below.
    float w = std::max(120.0f, text_size(f, "인쇄").x + 2 * ImGui::GetStyle().FramePadding.x);
    ImGui::SetCursorPosX(std::max(ImGui::GetWindowContentRegionMax().x - w, ImGui::GetCursorPosX()));
  }
  bool print = tap_button(app, "인쇄", 28, ImVec2(120, 50), rgba(0, 120, 200));
  // Both buttons are drawn before either is acted on. After an action the rest of the screen is
  // left out for this frame, because the model may no longer hold the state it would be drawn
  // from. Back is checked first.
  if (back) {
    app.preview_back();
    return;
  }
  if (print) {
    app.queue_print_job();
    return;
  }
  ImGui::Dummy(ImVec2(0, 8));
  ImVec2 avail = ImGui::GetContentRegionAvail();
  ImVec2 origin = ImGui::GetCursorScreenPos();

  PreviewShows shows = app.preview_shows();
  if (shows == PreviewShows::Nothing) {
    ImFont* f = font_or_default(36, FontStyle::Bold);
    ImVec2 at = ImGui::GetCursorScreenPos();
    add_text_centred(ImGui::GetWindowDrawList(), f, ImVec2(at.x + avail.x / 2, at.y + avail.y / 2),
                     ImGui::GetColorU32(ImGuiCol_Text), "이미지 없음");
    return;
  }

  const PreviewState& p = app.preview();
  // The layout receives the area's origin in screen coordinates, so its rectangles go to the draw
  // list without an added offset, unlike those of the slideshow.
  auto layout = layout_preview(p, shows, Vec2{origin.x, origin.y}, Vec2{avail.x, avail.y});
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const Texture* shown = shows == PreviewShows::Help ? p.help_texture.get() : p.photo_texture.get();
  // The chosen texture can be null even though there is something to show; the area is then left
  // bare, but gestures still work.
  if (shown) {
    const Rect& r = layout.image;
    dl->AddImage(texture_id(*shown), ImVec2(r.x, r.y), ImVec2(r.x + r.w, r.y + r.h));
  }
  if (layout.qr && p.qr_texture) {
    const Rect& r = *layout.qr;
    dl->AddImage(texture_id(*p.qr_texture), ImVec2(r.x, r.y), ImVec2(r.x + r.w, r.y + r.h));
  }

  // The images did not move the cursor, so this button covers the same area and catches the
  // gestures. ImGui asserts on an invisible button with a zero side, hence the minimum of 1.
  ImGui::InvisibleButton("preview_area", ImVec2(std::max(avail.x, 1.0f), std::max(avail.y, 1.0f)));
  // An item stays active from the press until the release, so a drag that began on the area still
  // counts once the finger has left it, whereas a drag begun on a button above does not.
  bool dragged = ImGui::IsItemActive() && app.frame_input().pointer_down;
  bool double_tapped = app.frame_input().double_tap && ImGui::IsItemHovered();
  app.apply_preview_gestures(dragged, double_tapped);
}

// ---- Print overlays ----------------------------------------------------------------

void KioskView::draw_print_overlay(const KioskApp& app) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // The foreground list is painted above every window, so the overlay covers the slideshow and the
  // brand header alike. It submits no widgets and adds no tap targets.
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  ImVec2 r0 = vp->Pos, r1(vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y);
  dl->AddRectFilled(r0, r1, rgba(0, 0, 0, 180));
  float cx = (r0.x + r1.x) / 2, cy = (r0.y + r1.y) / 2;
  // The box is 160 high and at most 400 wide: a viewport of 1080 gives 400, one of 400 gives 320.
  // The texts and the bar sit at fixed offsets from its top.
  float w = std::min(0.8f * vp->Size.x, 400.0f);
  float left = cx - w / 2, top = cy - 80;
  dl->AddRectFilled(ImVec2(left, top), ImVec2(cx + w / 2, cy + 80), rgba(30, 30, 50), 12);
  add_text_centred(dl, font_or_default(28), ImVec2(cx, top + 30), rgba(255, 255, 255), "인쇄 중");
  dl->AddRectFilled(ImVec2(left + 30, top + 60), ImVec2(left + w - 30, top + 84), rgba(60, 60, 80), 6);
  // The bar has 30 points of margin on each side, so a 400 wide box leaves 340, and a progress of
  // 0.5 fills 170. This relies on the progress staying within 0 to 1, as the width is not limited
  // here.
  float fill = (w - 60) * app.print_progress();
  if (fill > 0) dl->AddRectFilled(ImVec2(left + 30, top + 60), ImVec2(left + 30 + fill, top + 84), rgba(0, 200, 255), 6);
  add_text_centred(dl, font_or_default(22), ImVec2(cx, top + 104), rgba(200, 200, 200), app.print_flow().percent_text());
  fonts_.require(app.status_text());
  add_text_centred(dl, font_or_default(18), ImVec2(cx, top + 129), rgba(150, 150, 150), app.status_text());
}

void KioskView::draw_done_overlay(const KioskApp& app) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  dl->AddRectFilled(vp->Pos, ImVec2(vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y), rgba(0, 0, 0, 160));
  std::string_view text = app.print_flow().done_text();
  fonts_.require(text);
  // A failure is never drawn in the colour of success, and a job still
  // queued in neither.
  ImU32 colour = rgba(0, 220, 100);
  switch (app.print_flow().outcome()) {
    case PrintOutcome::Failed: colour = rgba(255, 100, 100); break;
    case PrintOutcome::TimedOut: colour = rgba(255, 200, 90); break;
    case PrintOutcome::Waiting:
    case PrintOutcome::Done: break;
  }
  add_text_centred(dl, font_or_default(48), ImVec2(vp->Pos.x + vp->Size.x / 2, vp->Pos.y + vp->Size.y / 2), colour,
                   text);
}

// ---- PIN pad and settings ---------------------------------------------------------------

void KioskView::draw_admin_pin_pad(KioskApp& app) {
  ImGui::Dummy(ImVec2(0, 100));
  centred_text("관리자 PIN 입력", 36, FontStyle::Bold);
  ImGui::Dummy(ImVec2(0, 30));
  std::string mask = PinPad::masked(app.pin_input());
  if (mask.empty()) {
    // Keeps the height of the mask's line while nothing is typed, so the keys do not jump down
    // under the finger at the first digit.
    ImGui::Dummy(ImVec2(0, font_points(font_or_default(48))));
  } else {
    centred_text(mask, 48);
  }
  if (auto notice = app.pin_notice()) centred_text(*notice, 18, FontStyle::Regular, rgba(255, 160, 100));
  ImGui::Dummy(ImVec2(0, 20));

  // Shared by all key rows and filled by the one that was tapped. The key is passed on only after
  // the pad is drawn, so the mask and notice above change in the next frame.
  std::optional<std::string_view> key;
  for (const auto& row : kPinKeyRows) handle_pin_key_row(app, row, key);
  ImGui::Dummy(ImVec2(0, 30));
  float area = ImGui::GetWindowContentRegionMax().x - ImGui::GetWindowContentRegionMin().x;
  ImFont* f = font_or_default(24);
  float cancel_w = text_size(f, "취소").x + 2 * ImGui::GetStyle().FramePadding.x;
  ImGui::SetCursorPosX(ImGui::GetWindowContentRegionMin().x + std::max((area - cancel_w) / 2, 0.0f));
  bool cancel = tap_button(app, "취소", 24, ImVec2(0, 0));

  if (key) app.press_pin_key(*key);
  if (cancel) app.cancel_pin();
}

// Three keys of 80 x 60 with 12 points between them, centred.
void KioskView::handle_pin_key_row(const KioskApp& app, const PinKeyRow& row, std::optional<std::string_view>& key) {
  float area = ImGui::GetWindowContentRegionMax().x - ImGui::GetWindowContentRegionMin().x;
  ImGui::SetCursorPosX(ImGui::GetWindowContentRegionMin().x + std::max((area - 3 * (80 + 12)) / 2, 0.0f));
  // Only the horizontal gap is changed; the vertical one is read back from the current style, so
  // the rows keep their usual distance.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(12, ImGui::GetStyle().ItemSpacing.y));
  for (size_t i = 0; i < row.size(); ++i) {
    if (i > 0) ImGui::SameLine();
    if (tap_button(app, std::string(row[i]), 28, ImVec2(80, 60))) key = row[i];
  }
  ImGui::PopStyleVar();
}

// Three buttons of 160 x 50 with 20 points between them, centred.
std::optional<PowerButton> KioskView::draw_power_menu(const KioskApp& app) {
  float left = ImGui::GetWindowContentRegionMin().x;
  float area = ImGui::GetWindowContentRegionMax().x - left;
  // The row is 3 * 160 + 2 * 20 = 520 wide, so an area of 1064 leaves 272 on each side. The three
  // is written into the sum and does not follow `kPowerButtons`; another button there needs a
  // change here.
  ImGui::SetCursorPosX(left + std::max((area - (3 * 160 + 2 * 20)) / 2, 0.0f));
  std::optional<PowerButton> power;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(20, ImGui::GetStyle().ItemSpacing.y));
  for (size_t i = 0; i < kPowerButtons.size(); ++i) {
    const auto& b = kPowerButtons[i];
    if (i > 0) ImGui::SameLine();
    std::optional<ImU32> colour;
    if (b.colour) colour = rgba(b.colour->r, b.colour->g, b.colour->b);
    // The tapped button is only returned, and the settings panel runs it once drawing is over. The
    // optional colour goes to the text, while the fill stays that of the theme.
    if (tap_button(app, std::string(b.label), b.text_size, ImVec2(160, 50), std::nullopt, colour)) power = b.button;
  }
  ImGui::PopStyleVar();
  return power;
}

// Draws the panel from top to bottom and only notes what was chosen; the actions follow at the
// end, outside any open list, pushed font or pushed style.
void KioskView::draw_settings_panel(KioskApp& app) {
  float left = ImGui::GetWindowContentRegionMin().x;
  float area = ImGui::GetWindowContentRegionMax().x - left;
  auto centre_x = [&](float w) { ImGui::SetCursorPosX(left + std::max((area - w) / 2, 0.0f)); };

  centred_text("설정", 36, FontStyle::Bold);
  ImGui::Dummy(ImVec2(0, 20));
  centred_text(admin_hint_text(app.admin_port()), 22);
  ImGui::Dummy(ImVec2(0, 10));
  centred_text(admin_port_text(app.admin_port()), 20);
  ImGui::Dummy(ImVec2(0, 30));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 20));
  centred_text("인쇄 모드", 20, FontStyle::Regular, rgba(160, 160, 160));
  ImGui::Dummy(ImVec2(0, 8));
  centred_text("(변경 후 printer 재시작 필요)", 13, FontStyle::Regular, rgba(96, 96, 96));
  ImGui::Dummy(ImVec2(0, 8));

  std::optional<PrintMode> chosen;
  centre_x(360);
  ImGui::SetNextItemWidth(360);
  // Stays pushed until after the list is closed, so the closed box and its entries share one font.
  // The pop stands outside the `if` because the push happens whether or not the list is open.
  ImGui::PushFont(font_or_default(18));
  std::string current(print_mode_label(app.settings_print_mode()));
  // The part after ## is the widget's id and is not shown, so the box displays only the current
  // mode.
  bool open = ImGui::BeginCombo("##kiosk-print-mode", current.c_str());
  note_target("kiosk-print-mode");
  if (open) {
    for (const auto& c : kPrintModeChoices) {
      std::string label(c.label);
      // Inside the toolkit's own drop-down list its own click decides.
      if (ImGui::Selectable(label.c_str(), c.mode == app.settings_print_mode())) {
        chosen = c.mode;
      }
      note_target(label);
    }
    // ImGui allows EndCombo only when BeginCombo returned true.
    ImGui::EndCombo();
  }
  ImGui::PopFont();

  ImGui::Dummy(ImVec2(0, 40));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 20));
  ImFont* f = font_or_default(24);
  centre_x(text_size(f, "닫기").x + 2 * ImGui::GetStyle().FramePadding.x);
  bool close = tap_button(app, "닫기", 24, ImVec2(0, 0));

  ImGui::Dummy(ImVec2(0, 40));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 20));
  centred_text("시스템", 20, FontStyle::Regular, rgba(160, 160, 160));
  ImGui::Dummy(ImVec2(0, 10));
  std::optional<PowerButton> power = draw_power_menu(app);

  // The order matters when several are set: a newly chosen print mode reaches the model before a
  // power button runs, and closing the settings comes last.
  if (chosen) app.select_print_mode(*chosen);
  if (power) run_power_button(*power);
  if (close) app.close_settings();
}

}  // namespace lumivista::gui
