/*
 * Puts the splash into a full-screen window and connects it to the log. splash_main sets the log
 * filter first, then redirects SDL's messages, then gives run_window a factory that builds
 * SplashWindowApp. Key events and frames meet in one flag: on_event sets it, and frame clears it
 * and passes it to SplashApp::step, whose answer either ends the frame with false or lets the
 * drawing go on.
 */
#include "splash/splash_main.hpp"

#include <SDL.h>

#include <cstdio>
#include <memory>
#include <string>

#include "common/log.hpp"
#include "gui/window/font_files.hpp"
#include "gui/window/window.hpp"
#include "platform/env.hpp"
#include "splash/display_probe.hpp"
#include "splash/splash_app.hpp"
#include "splash/splash_image.hpp"

namespace lumivista::splash {

namespace {

constexpr const char* kTitle = "LumiVista Splash";

// The caption's glyphs alone, at its size: a full font at 180 pixels would
// not fit an atlas. `font_bytes` keeps the font file's bytes for the atlas.
ImFont* bake_caption_font(ImFontAtlas& atlas, ImVector<ImWchar>& ranges, std::string& font_bytes) {
  ImFontGlyphRangesBuilder builder;
  builder.AddText(kBrandCaption.data(), kBrandCaption.data() + kBrandCaption.size());
  builder.AddChar('?');
  builder.BuildRanges(&ranges);
  ImFontConfig cfg;
  cfg.SizePixels = kCaptionSize;
  // At 180 pixels, horizontal oversampling would multiply the atlas width each glyph takes.
  cfg.OversampleH = 1;
  cfg.OversampleV = 1;
  font_bytes = gui::read_font_file(gui::FontFiles::nanum().regular);
  ImFont* font = nullptr;
  if (!font_bytes.empty()) {
    // The bytes belong to the caller's string; without this the atlas would try to free them
    // itself.
    cfg.FontDataOwnedByAtlas = false;
    font = atlas.AddFontFromMemoryTTF(font_bytes.data(), static_cast<int>(font_bytes.size()), kCaptionSize, &cfg,
                                      ranges.Data);
  }
  // Reached when the font file gave no bytes or the atlas made no font from them. SizePixels in
  // cfg keeps the built-in font at the caption's size.
  if (!font) font = atlas.AddFontDefault(&cfg);
  atlas.Build();
  return font;
}

class SplashWindowApp : public gui::WindowApp {
 public:
  explicit SplashWindowApp(gui::WindowContext& context)
      : app_(context.textures, SplashDeps{&Clock::system(), display_program_running, splash_folder()}) {
    // Done in the body because ranges_ and font_bytes_ are declared after app_ and must be
    // constructed before the bake fills them.
    font_ = bake_caption_font(*context.io.Fonts, ranges_, font_bytes_);
  }

  void on_event(const SDL_Event& e) override {
    // Kept until the next frame, since events arrive outside it.
    if (e.type == SDL_KEYDOWN && e.key.keysym.sym == SDLK_ESCAPE) escape_ = true;
  }

  bool frame(const gui::WindowFrame&) override {
    // Copied and cleared together, so one key press reaches one step() call.
    bool escape = escape_;
    escape_ = false;
    if (app_.step(escape)) return false;
    app_.draw(font_);
    return true;
  }

  // Asks for frames without input too, as step() has to keep checking the clock and the process
  // list.
  std::optional<std::chrono::milliseconds> repaint_after() const override { return kRepaintAfter; }

 private:
  SplashApp app_;
  ImVector<ImWchar> ranges_;  // the atlas reads them until it is built
  std::string font_bytes_;    // likewise
  ImFont* font_ = nullptr;
  bool escape_ = false;
};

// SDL's own messages go through the program's log and filter.
void write_sdl_log(void*, int, SDL_LogPriority priority, const char* message) {
  // The comparison also takes priorities above Error, such as Critical; those below Info become
  // Debug.
  log::Level level = priority >= SDL_LOG_PRIORITY_ERROR ? log::Level::Error
                     : priority == SDL_LOG_PRIORITY_WARN ? log::Level::Warn
                     : priority == SDL_LOG_PRIORITY_INFO ? log::Level::Info
                                                          : log::Level::Debug;
  // The message is an argument, not the format, so braces in SDL's text are printed as they are.
  log::emit(level, "sdl", "{}", message);
}

}  // namespace

// Only an unset or empty variable gives "info"; other text is passed on unchanged.
std::string splash_log_filter(const std::optional<std::string>& variable) {
  return variable && !variable->empty() ? *variable : "info";
}

int splash_main() {
  log::set_filter(splash_log_filter(platform::env_text("LUMIVISTA_LOG")));
  log::info(kSplashLog, "lumivista-splash 시작");
  // Installed before the window is made, so messages from its setup are logged too.
  SDL_LogSetOutputFunction(write_sdl_log, nullptr);

  gui::WindowOptions options;
  options.title = kTitle;
  options.full_screen = true;
  options.skip_taskbar = true;
  options.screen_required = true;
  // Sizes are in pixels: one pixel per point.
  options.pixels_per_point = [](int, int) { return 1.0f; };
  auto run = gui::run_window(options, [](gui::WindowContext& context) {
    return std::make_unique<SplashWindowApp>(context);
  });
  if (!run) {
    std::fprintf(stderr, "Error: %s\n", run.error().to_string().c_str());
    return 1;
  }
  return 0;
}

}  // namespace lumivista::splash
