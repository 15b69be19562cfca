// Glyph ranges from the texts on screen and the baking of the kiosk's fonts.
#include "gui/view/fonts.hpp"

#include <cmath>

#include "common/log.hpp"
#include "config/config.hpp"
#include "gui/kiosk_app.hpp"

namespace lumivista::gui {

namespace {

constexpr float kRegularSizes[] = {13, 16, 18, 20, 22, 24, 28, 36, 48};
constexpr float kBoldSizes[] = {28, 36, 48};
constexpr float kBrandSize = 140;

}  // namespace

// Only the characters matter here, not the wording: the digits after the loading text stand in for
// whatever counts are shown. A character missing from this list has to reach the atlas through
// require().
const std::vector<std::string_view>& kiosk_texts() {
  // Slideshow, gallery, preview, print overlays, PIN pad and settings.
  static const std::vector<std::string_view> texts = {
      "준비 중...", "이미지 로딩 중...", "LumiVista — 터치하여 시작", "로딩 0123456789/",
      "< 앨범으로", "이미지 선택", "전체", "이미지가 없습니다.\n앨범을 동기화하세요.",
      "< 뒤로", "인쇄", "이미지 없음", "인쇄 중", "인쇄 대기 중...", "프린터 전송 중...",
      "인쇄 완료!", "인쇄 대기 중 — 잠시 후 출력됩니다", "인쇄 실패", "관리자 PIN 입력", "CLR", "OK", "취소", "*",
      "설정", "인쇄 모드", "(변경 후 printer 재시작 필요)", "모두 race",
      "좁은 우선 (large만 넓은 라벨)", "넓은 라벨만", "닫기", "시스템", "재부팅", "시스템 종료",
      "Explorer 부팅", "웹 관리 화면", "관리 포트", "→", "%",
      "인쇄 실패 (작업 사라짐)", "인쇄 요청 실패", "PIN 입력 잠김 — 초 후 다시 시도하세요",
      "관리자 PIN 이 설정되지 않았습니다", "설정은 웹 관리 화면에서 하세요: http://<IP>:", "관리 포트: "};
  return texts;
}

std::set<char32_t> code_points(std::string_view s) {
  std::set<char32_t> out;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length; 0 marks a byte that cannot start one, such as a
    // stray continuation byte. Broken input is skipped one byte at a time, so decoding picks up
    // again at the next good character.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      ++i;
      continue;
    }
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool valid = true;
    for (size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c >> 6) != 0x2) {
        valid = false;
        break;
      }
      // Each continuation byte adds six bits. For the arrow, E2 86 92, the value goes 0x02, 0x86,
      // 0x2192.
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!valid) {
      ++i;
      continue;
    }
    // Control characters, such as the line break in the empty gallery text, need no glyph.
    if (cp >= 0x20) out.insert(cp);
    i += len;
  }
  return out;
}

// Builds the zero-terminated list of first/last pairs that ImGui expects. The set is sorted, so
// neighbours merge by moving the last end: 0x41, 0x42, 0x43 and 0x50 become 0x41, 0x43, 0x50,
// 0x50, 0.
std::vector<ImWchar> glyph_ranges(const std::set<char32_t>& points) {
  std::vector<ImWchar> out;
  constexpr char32_t kMax = sizeof(ImWchar) == 2 ? 0xFFFF : 0x10FFFF;
  for (char32_t cp : points) {
    // A zero inside the list would end it early, and a value beyond ImWchar's width would be cut
    // to another character.
    if (cp == 0 || cp > kMax) continue;
    auto w = static_cast<ImWchar>(cp);
    if (!out.empty() && out.back() + 1 == w) {
      out.back() = w;
    } else {
      out.push_back(w);
      out.push_back(w);
    }
  }
  out.push_back(0);
  return out;
}

FontBook::FontBook(FontFiles files) : files_(std::move(files)) {
  regular_data_ = read_font_file(files_.regular);
  bold_data_ = read_font_file(files_.bold);
  for (char32_t c = 0x20; c < 0x7F; ++c) text_glyphs_.insert(c);
  for (auto t : kiosk_texts()) text_glyphs_.merge(code_points(t));
  set_brand_text(KioskConfig::default_brand_text());
}

void FontBook::set_brand_text(std::string_view text) {
  auto glyphs = code_points(text);
  // Keeps the set from being empty, so even an empty brand text yields one range.
  glyphs.insert(U'?');
  // An unchanged set does not mark the atlas for another build.
  if (glyphs == brand_glyphs_) return;
  brand_glyphs_ = std::move(glyphs);
  dirty_ = true;
}

bool FontBook::require(std::string_view text) {
  bool added = false;
  // The insertion runs for every character, even after one was new. Glyphs are only ever added
  // here, so a text seen before returns false and costs no rebuild.
  for (char32_t cp : code_points(text)) added |= text_glyphs_.insert(cp).second;
  dirty_ |= added;
  return added;
}

void FontBook::build(ImFontAtlas& atlas, float pixels_per_point) {
  scale_ = pixels_per_point > 0 ? pixels_per_point : 1.0f;
  // Clearing the atlas destroys its fonts, so pointers obtained from font() before a build must
  // not be used after it.
  atlas.Clear();
  baked_.clear();
  // Kept in members because the atlas holds only pointers to the ranges and reads them in Build().
  text_ranges_ = glyph_ranges(text_glyphs_);
  brand_ranges_ = glyph_ranges(brand_glyphs_);

  auto add = [&](float size, FontStyle style, const std::vector<ImWchar>& ranges) {
    const std::string& data = style == FontStyle::Bold && !bold_data_.empty() ? bold_data_ : regular_data_;
    // Baked at whole pixels: 13 points at scale 1.25 is 16.25, so 16. The Scale set after the
    // build, 13 / 16, brings the layout back to 13 points.
    const float pixels = std::round(size * scale_);
    ImFontConfig cfg;
    cfg.SizePixels = pixels;
    cfg.OversampleH = 1;  // large sizes gain nothing from it, and it triples the atlas
    cfg.OversampleV = 1;
    cfg.PixelSnapH = true;
    ImFont* f = nullptr;
    if (!regular_data_.empty()) {
      cfg.FontDataOwnedByAtlas = false;  // the bytes are read once and kept here
      f = atlas.AddFontFromMemoryTTF(const_cast<char*>(data.data()), static_cast<int>(data.size()), pixels, &cfg,
                                     ranges.data());
    } else {
      f = atlas.AddFontDefault(&cfg);
    }
    baked_.push_back({size, style, f});
  };
  // The first font added is the default one: body text at 22 points.
  add(22, FontStyle::Regular, text_ranges_);
  for (float s : kRegularSizes) {
    if (s != 22) add(s, FontStyle::Regular, text_ranges_);
  }
  for (float s : kBoldSizes) add(s, FontStyle::Bold, text_ranges_);
  add(kBrandSize, FontStyle::Bold, brand_ranges_);
  if (!atlas.Build()) log::warn(kKioskAppLog, "글꼴 아틀라스 생성 실패");
  // Laid out in points, drawn at the window's pixels.
  for (auto& b : baked_) {
    if (b.font && b.font->FontSize > 0) b.font->Scale = b.size / b.font->FontSize;
  }
  dirty_ = false;
}

// Picks the nearest baked size of the style; on a tie the one added first stays, so a regular 26
// gets 24 rather than 28. A bold 100 gets 48, as the brand font lacks the other texts' glyphs.
// Before the first build the result is null.
ImFont* FontBook::font(float size, FontStyle style) const {
  const Baked* best = nullptr;
  for (const auto& b : baked_) {
    if (b.style != style) continue;
    if (b.size == kBrandSize && size < kBrandSize) continue;  // brand glyphs only
    if (!best || std::fabs(b.size - size) < std::fabs(best->size - size)) best = &b;
  }
  if (!best && style == FontStyle::Bold) return font(size, FontStyle::Regular);
  return best ? best->font : nullptr;
}

}  // namespace lumivista::gui
