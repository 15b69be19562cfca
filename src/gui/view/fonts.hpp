// The kiosk's fonts: NanumGothic regular and bold baked at the sizes the
// screens use. Dear ImGui bakes every glyph of every size into one atlas, and
// full Hangul at the large sizes does not fit, so the glyphs are those of the
// texts on screen: the kiosk's own texts, plus whatever the screens add at
// run time (album names, file names) through `require`.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "gui/window/font_files.hpp"

namespace lumivista::gui {

enum class FontStyle { Regular, Bold };

// Every fixed text the kiosk screens show.
const std::vector<std::string_view>& kiosk_texts();

class FontBook {
 public:
  explicit FontBook(FontFiles files = FontFiles::nanum());

  // Adds the glyphs of `text` to the small sizes; true when any was new, in
  // which case the atlas must be built again before it can show them.
  bool require(std::string_view text);
  bool needs_rebuild() const { return dirty_; }

  // The header's text, baked at its own large size.
  void set_brand_text(std::string_view text);

  // Clears `atlas` and bakes every size at `pixels_per_point` pixels per
  // point, so text stays sharp on a large screen; each font is scaled back to
  // its size in points. Without the font files the toolkit's own font stands
  // in (Latin only), so the kiosk still starts.
  void build(ImFontAtlas& atlas, float pixels_per_point = 1.0f);
  float pixels_per_point() const { return scale_; }
  bool has_font_file() const { return !regular_data_.empty(); }

  // The baked font nearest to `size` points; null before `build`.
  ImFont* font(float size, FontStyle style = FontStyle::Regular) const;

  // The glyph ranges (pairs, zero-terminated) baked at the small sizes and
  // at the brand header's size.
  const std::vector<ImWchar>& text_ranges() const { return text_ranges_; }
  const std::vector<ImWchar>& brand_ranges() const { return brand_ranges_; }

 private:
  struct Baked {
    float size;
    FontStyle style;
    ImFont* font;
  };

  FontFiles files_;
  std::string regular_data_, bold_data_;
  std::set<char32_t> text_glyphs_;
  std::set<char32_t> brand_glyphs_;
  std::vector<ImWchar> text_ranges_, brand_ranges_;
  std::vector<Baked> baked_;
  bool dirty_ = true;
  float scale_ = 1.0f;
};

// A font's size in points (its baked pixel size over the scale).
inline float font_points(const ImFont* f) { return f->FontSize * f->Scale; }

// Code points of UTF-8 text (invalid bytes are skipped).
std::set<char32_t> code_points(std::string_view utf8);
// Sorted code points as ImGui glyph ranges: [first, last] pairs and a final 0.
std::vector<ImWchar> glyph_ranges(const std::set<char32_t>& points);

}  // namespace lumivista::gui
