// One window with an OpenGL 3.0 context and Dear ImGui on top, and the frame
// loop every screen of the system runs in: it sleeps in the event wait until
// input arrives or the app's next frame falls due, and paints a frame only
// when it differs from the one on screen. ImGui works in points; the window
// maps them to pixels by the scale the caller gives.
#pragma once

#include <SDL.h>
#include <imgui.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "gui/window/gl_texture.hpp"

namespace lumivista::gui {

struct WindowOptions {
  // The window's title, also the application name given to SDL.
  std::string title;
  // Borderless and covering the desktop; otherwise a decorated, resizable
  // window of the windowed size.
  bool full_screen = true;
  int windowed_width = 600;
  int windowed_height = 1000;
  // No button on the taskbar.
  bool skip_taskbar = false;
  // Fail, rather than fall back to SDL's window-less drivers (offscreen,
  // dummy), when no screen can be reached; SDL_VIDEODRIVER naming one of
  // them still picks it.
  bool screen_required = false;
  // Pixels per point for a window of this many pixels; one when empty.
  std::function<float(int width, int height)> pixels_per_point;
};

// One frame as the app sees it.
struct WindowFrame {
  ImVec2 size;  // the window's inner size, in points
  float pixels_per_point = 1;
};

// What runs inside the window, on the thread that runs the loop, with the GL
// context current.
class WindowApp {
 public:
  virtual ~WindowApp() = default;
  // Every event, after ImGui has seen it.
  virtual void on_event(const SDL_Event&) {}
  // Before a frame: true when the font atlas was built again and must be
  // uploaded anew.
  virtual bool rebuild_fonts(ImFontAtlas&) { return false; }
  // Within an ImGui frame: update and draw. False closes the window at once,
  // and nothing of this frame is painted.
  virtual bool frame(const WindowFrame& frame) = 0;
  // The delay before the next frame; none when only input brings one.
  virtual std::optional<std::chrono::milliseconds> repaint_after() const = 0;
  // After a frame: true when the next one is wanted at once.
  virtual bool wants_frame_now() const { return false; }
  // After a frame was painted (or found unchanged): false closes the window.
  virtual bool keep_running() { return true; }
};

// What an app is made with, once the window, its GL context and ImGui exist.
struct WindowContext {
  SDL_Window* window;
  ImGuiIO& io;
  GlTextureFactory& textures;
};

using WindowAppFactory = std::function<std::unique_ptr<WindowApp>(WindowContext&)>;

// Opens the window on the calling thread, makes the app and runs the frame
// loop until the system or the app closes the window. Fails only when SDL,
// the window, its GL context or ImGui cannot be set up. The app is dropped
// while the GL context still exists, as its textures live there.
Status run_window(const WindowOptions& options, const WindowAppFactory& make_app);

}  // namespace lumivista::gui
