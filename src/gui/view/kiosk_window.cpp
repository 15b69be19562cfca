// The kiosk window: the kiosk application, its fonts, its input and its view
// inside the system's window and frame loop.
#include <SDL.h>
#include <imgui.h>

#include <memory>

#include "gui/kiosk_app.hpp"
#include "gui/view/fonts.hpp"
#include "gui/view/kiosk_view.hpp"
#include "gui/view/sdl_input.hpp"
#include "gui/window/window.hpp"

namespace lumivista::gui {

namespace {

constexpr const char* kWindowTitle = "LumiVista Kiosk";

class KioskWindowApp : public WindowApp {
 public:
  KioskWindowApp(WindowContext& context, const KioskOptions& options) : options_(options), view_(fonts_) {
    apply_kiosk_style(ImGui::GetStyle());
    fonts_.build(*context.io.Fonts);
    KioskApp::Deps deps;
    deps.textures = &context.textures;
    deps.services = threaded_kiosk_services(options.central_base_url);
    deps.admin_port = options.admin_port;
    app_ = create_kiosk_app(std::move(deps), options.reload_flag ? options.reload_flag : make_shared_flag());
  }

  void on_event(const SDL_Event& e) override { input_.process(e); }

  bool rebuild_fonts(ImFontAtlas& atlas) override {
    if (!fonts_.needs_rebuild()) return false;
    fonts_.build(atlas);
    return true;
  }

  bool frame(const WindowFrame& frame) override {
    app_->update(input_.take(Vec2{frame.size.x, frame.size.y}));
    view_.draw(*app_);
    return true;
  }

  std::optional<std::chrono::milliseconds> repaint_after() const override { return app_->repaint_after(); }
  // Glyphs added while drawing show on the next frame.
  bool wants_frame_now() const override { return fonts_.needs_rebuild(); }
  bool keep_running() override { return !options_.after_frame || options_.after_frame(*app_); }

 private:
  const KioskOptions& options_;
  FontBook fonts_;
  FrameInputBuilder input_;
  KioskView view_;
  std::unique_ptr<KioskApp> app_;
};

}  // namespace

Status run_kiosk_window(const KioskOptions& options) {
  WindowOptions window;
  window.title = kWindowTitle;
  window.full_screen = !options.windowed;
  return run_window(window, [&](WindowContext& context) { return std::make_unique<KioskWindowApp>(context, options); });
}

}  // namespace lumivista::gui
