/*
 * Runs the splash frame by frame. The constructor turns the image into a texture and starts the
 * timeout clock; step() then decides whether to close, and draw() paints the image and caption.
 * step() remembers when the display program was first seen, and that time and the start time are
 * what close_decision judges. draw() changes no member, so skipping it does not affect the closing
 * rules.
 */
#include "splash/splash_app.hpp"

#include <algorithm>
#include <cfloat>

#include "common/log.hpp"
#include "splash/splash_image.hpp"

namespace lumivista::splash {

namespace {

constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                         ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoInputs;

// The caption, each line centred; a line wider than the window breaks at a
// space, or inside a word that alone is wider.
void centred_caption(ImFont* font, std::string_view text, float width) {
  // With no font given, the current ImGui font is measured at its current size, which is also what
  // TextUnformatted draws with.
  float size = font ? kCaptionSize : ImGui::GetFontSize();
  ImFont* f = font ? font : ImGui::GetFont();
  float scale = size / f->FontSize;
  const char* s = text.data();
  const char* end = s + text.size();
  while (s < end) {
    const char* line_end = f->CalcWordWrapPositionA(scale, s, end, width);
    // When the wrap position makes no progress, one whole UTF-8 character is taken, continuation
    // bytes included; otherwise the loop would never end or would split a character.
    if (line_end <= s) {
      line_end = s + 1;
      while (line_end < end && (static_cast<unsigned char>(*line_end) & 0xC0) == 0x80) ++line_end;
    }
    ImVec2 line = f->CalcTextSizeA(size, FLT_MAX, 0, s, line_end);
    // A 600-wide line in a width of 1000 starts at 200; a line wider than the window starts at 0
    // instead of a negative position.
    ImGui::SetCursorPosX(std::max(0.0f, (width - line.x) / 2));
    ImGui::TextUnformatted(s, line_end);
    s = line_end;
    while (s < end && (*s == ' ' || *s == '\n')) ++s;
  }
}

}  // namespace

SplashApp::SplashApp(gui::TextureFactory& textures, SplashDeps deps) : deps_(std::move(deps)) {
  if (auto img = load_splash_image(deps_.folder)) texture_ = textures.create("splash_image", img->rgba);
  if (texture_) {
    log::info(kSplashLog, "splash 이미지 로드됨");
  } else {
    log::info(kSplashLog, "splash 이미지 없음 — 텍스트만 표시");
  }
  // Taken after the image work, so a slow decode does not use up the safety timeout.
  started_at_ = deps_.clock->steady();
}

std::optional<SplashClose> SplashApp::step(bool escape_pressed) {
  if (escape_pressed) {
    log::info(kSplashLog, "ESC — 사용자 강제 종료");
    return SplashClose::Escape;
  }
  // Once the time is set the process list is not asked again, so the grace period runs from the
  // first sighting even if the program exits. An empty display_running leaves Escape and the
  // timeout as the ways to close.
  if (!display_seen_at_ && deps_.display_running && deps_.display_running()) {
    display_seen_at_ = deps_.clock->steady();
    log::info(kSplashLog, "display 프로세스 감지 — {}s 후 종료", kDisplayGrace.count());
  }
  auto reason = close_decision(deps_.clock->steady(), started_at_, display_seen_at_, false);
  if (reason) log::info(kSplashLog, "lumivista-splash 종료: {}", close_reason_text(*reason));
  return reason;
}

void SplashApp::draw(ImFont* caption_font) const {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  // The four style variables and two colours pushed here must match the pop counts at the end.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(0, 0, 0, 255));
  ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(255, 255, 255, 255));
  ImGui::Begin("splash_panel", nullptr, kPanelFlags);

  ImVec2 avail = ImGui::GetContentRegionAvail();
  if (texture_) {
    DrawSize size = splash_image_size(avail.x, avail.y, texture_->width(), texture_->height());
    ImGui::SetCursorPosX((avail.x - size.width) / 2);
    ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(texture_->native_id())),
                 ImVec2(size.width, size.height));
    // Item spacing is zero here, so the gap is exactly this height.
    ImGui::Dummy(ImVec2(0, kImageCaptionGap));
  }
  if (caption_font) ImGui::PushFont(caption_font);
  centred_caption(caption_font, kBrandCaption, avail.x);
  if (caption_font) ImGui::PopFont();

  ImGui::End();
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(4);
}

}  // namespace lumivista::splash
