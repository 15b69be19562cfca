// The kiosk window: the kiosk application, its fonts, its input and its view
// inside the system's window and frame loop.
#include <SDL.h>
#include <imgui.h>

#include <algorithm>
#include <memory>

#include "gui/kiosk_app.hpp"
#include "gui/view/fonts.hpp"
#include "gui/view/kiosk_view.hpp"
#include "gui/view/sdl_input.hpp"
#include "gui/window/window.hpp"
#include "platform/memory.hpp"

namespace lumivista::gui {

namespace {

constexpr const char* kWindowTitle = "LumiVista Kiosk";

class KioskWindowApp : public WindowApp {
 public:
  KioskWindowApp(WindowContext& context, const KioskOptions& options)
      : options_(options), window_(context.window), view_(fonts_) {
    apply_kiosk_style(ImGui::GetStyle());
    fonts_.set_brand_text(options.brand_text);
    fonts_.build(*context.io.Fonts, pixels_per_point());
    KioskApp::Deps deps;
    deps.textures = &context.textures;
    deps.services = threaded_kiosk_services(options.central_base_url);
    deps.admin_port = options.admin_port;
    deps.brand_text = options.brand_text;
    deps.picture_box = window_pixels();
    app_ = create_kiosk_app(std::move(deps), options.reload_flag ? options.reload_flag : make_shared_flag());
  }

  void on_event(const SDL_Event& e) override {
    input_.set_pixels_per_point(pixels_per_point());
    input_.process(e);
  }

  bool rebuild_fonts(ImFontAtlas& atlas) override {
    float ppp = pixels_per_point();
    if (!fonts_.needs_rebuild() && ppp == fonts_.pixels_per_point()) return false;
    fonts_.build(atlas, ppp);
    return true;
  }

  bool frame(const WindowFrame& frame) override {
    app_->set_picture_box(window_pixels());
    app_->update(input_.take(Vec2{frame.size.x, frame.size.y}));
    drawn_ = app_->screen();
    view_.draw(*app_);
    // A button drawn in this frame changed the screen: draw the new one at
    // once rather than at the next input.
    screen_changed_ = app_->screen() != drawn_;
    return true;
  }

  std::optional<std::chrono::milliseconds> repaint_after() const override { return app_->repaint_after(); }
  // Glyphs added while drawing show on the next frame; a tap may wait for one.
  bool wants_frame_now() const override {
    return fonts_.needs_rebuild() || screen_changed_ || input_.has_waiting_frame();
  }
  bool keep_running() override {
    if (options_.quit && options_.quit->stopped()) return false;
    return !options_.after_frame || options_.after_frame(*app_, KioskFrameInfo{pixels_per_point(), view_.tap_targets(), drawn_});
  }

 private:
  float pixels_per_point() const {
    int w = 0, h = 0;
    SDL_GetWindowSize(window_, &w, &h);
    return kiosk_pixels_per_point(w, h);
  }
  PixelBox window_pixels() const {
    int w = 0, h = 0;
    SDL_GetWindowSize(window_, &w, &h);
    return PixelBox{uint32_t(std::max(w, 1)), uint32_t(std::max(h, 1))};
  }

  const KioskOptions& options_;
  SDL_Window* window_;
  FontBook fonts_;
  FrameInputBuilder input_;
  KioskView view_;
  std::unique_ptr<KioskApp> app_;
  KioskScreen drawn_ = KioskScreen::Slideshow;
  bool screen_changed_ = false;
};

}  // namespace

float kiosk_pixels_per_point(int /*width*/, int height) { return std::max(1.0f, float(height) / 1000.0f); }

void close_kiosk_window() {
  // SDL's event queue may be filled from any thread; the loop ends on SDL_QUIT.
  SDL_Event quit{};
  quit.type = SDL_QUIT;
  (void)SDL_PushEvent(&quit);
}

Status run_kiosk_window(const KioskOptions& options) {
  // Decoded pictures and their textures (a screen-sized one is megabytes)
  // go back to the system as soon as they are dropped.
  platform::give_back_large_blocks(size_t{128} << 10);
  WindowOptions window;
  window.title = kWindowTitle;
  window.full_screen = !options.windowed;
  window.pixels_per_point = kiosk_pixels_per_point;
  return run_window(window, [&](WindowContext& context) { return std::make_unique<KioskWindowApp>(context, options); });
}

}  // namespace lumivista::gui
