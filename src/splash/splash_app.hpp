// The splash app inside its window: the image found at start, the watch for
// the display program in every frame until it is first seen, the close
// rules, and the drawing (the image at the top, the caption below it, on
// black).
#pragma once

#include <imgui.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "common/clock.hpp"
#include "gui/window/texture.hpp"
#include "splash/close_rules.hpp"

namespace lumivista::splash {

// The brand line under the image.
inline constexpr std::string_view kBrandCaption = "lumivista.kr";
inline constexpr float kCaptionSize = 180;     // points
inline constexpr float kImageCaptionGap = 40;  // points
inline constexpr std::chrono::milliseconds kRepaintAfter{200};

struct SplashDeps {
  const Clock* clock = &Clock::system();
  // Asked once per frame until it first says yes.
  std::function<bool()> display_running;
  // Where the image candidates are looked for.
  std::filesystem::path folder;
};

class SplashApp {
 public:
  // Looks for the image and uploads it, then starts the safety clock. Never
  // fails: without an image the splash shows the caption alone.
  SplashApp(gui::TextureFactory& textures, SplashDeps deps);

  // This frame's Escape, display watch and close rules, in that order; a
  // reason means the window closes now, without drawing.
  std::optional<SplashClose> step(bool escape_pressed);
  // Within an ImGui frame; `caption_font` is baked at the caption's size.
  void draw(ImFont* caption_font) const;

  const gui::TexturePtr& texture() const { return texture_; }
  std::optional<std::chrono::steady_clock::time_point> display_seen_at() const { return display_seen_at_; }

 private:
  SplashDeps deps_;
  gui::TexturePtr texture_;
  std::chrono::steady_clock::time_point started_at_;
  std::optional<std::chrono::steady_clock::time_point> display_seen_at_;
};

}  // namespace lumivista::splash
