// The SDL2 window with its OpenGL 3.0 context, Dear ImGui's set-up and the
// frame loop.
#include "gui/window/window.hpp"

#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>

#include <GL/gl.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "gui/window/frame_scheduler.hpp"

namespace lumivista::gui {

namespace {

// Releases what was made, in reverse order, however the loop ends.
struct WindowResources {
  SDL_Window* window = nullptr;
  SDL_GLContext gl = nullptr;
  bool sdl = false, imgui = false, imgui_sdl = false, imgui_gl = false;

  ~WindowResources() {
    if (imgui_gl) ImGui_ImplOpenGL3_Shutdown();
    if (imgui_sdl) ImGui_ImplSDL2_Shutdown();
    if (imgui) ImGui::DestroyContext();
    if (gl) SDL_GL_DeleteContext(gl);
    if (window) SDL_DestroyWindow(window);
    if (sdl) SDL_Quit();
  }
};

// A fingerprint of everything a frame would paint. The slideshow asks for a
// frame every 100 ms to run its timers, but most of those frames paint what
// is already on screen; painting them again would cost a software renderer
// a large share of a core for nothing.
uint64_t draw_data_hash(const ImDrawData* dd, uint64_t texture_uploads) {
  uint64_t h = 1469598103934665603ULL;
  auto mix = [&](const void* p, size_t n) {
    auto b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ULL;
  };
  mix(&texture_uploads, sizeof texture_uploads);
  mix(&dd->DisplaySize, sizeof dd->DisplaySize);
  mix(&dd->FramebufferScale, sizeof dd->FramebufferScale);
  for (int i = 0; i < dd->CmdListsCount; ++i) {
    const ImDrawList* list = dd->CmdLists[i];
    mix(list->VtxBuffer.Data, size_t(list->VtxBuffer.Size) * sizeof(ImDrawVert));
    mix(list->IdxBuffer.Data, size_t(list->IdxBuffer.Size) * sizeof(ImDrawIdx));
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      mix(&cmd.ClipRect, sizeof cmd.ClipRect);
      mix(&cmd.TextureId, sizeof cmd.TextureId);
      mix(&cmd.ElemCount, sizeof cmd.ElemCount);
      mix(&cmd.IdxOffset, sizeof cmd.IdxOffset);
      mix(&cmd.VtxOffset, sizeof cmd.VtxOffset);
    }
  }
  return h;
}

// ImGui's SDL backend measures in pixels; the app lays out in points.
float to_points(ImGuiIO& io, float pixels_per_point) {
  float s = pixels_per_point > 0 ? pixels_per_point : 1.0f;
  if (s != 1.0f) {
    io.DisplaySize = ImVec2(io.DisplaySize.x / s, io.DisplaySize.y / s);
    io.DisplayFramebufferScale = ImVec2(io.DisplayFramebufferScale.x * s, io.DisplayFramebufferScale.y * s);
    if (ImGui::IsMousePosValid(&io.MousePos)) io.MousePos = ImVec2(io.MousePos.x / s, io.MousePos.y / s);
  }
  return s;
}

}  // namespace

Status run_window(const WindowOptions& options, const WindowAppFactory& make_app) {
  WindowResources res;
  SDL_SetHint(SDL_HINT_APP_NAME, options.title.c_str());
  // A kiosk's first touch must act, even when the window had no focus.
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  SDL_SetHint(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0");
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return fail("SDL 초기화 실패: {}", SDL_GetError());
  res.sdl = true;
  if (options.screen_required && !SDL_getenv("SDL_VIDEODRIVER")) {
    std::string_view driver = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
    if (driver == "offscreen" || driver == "dummy") return fail("SDL 초기화 실패: 화면이 없습니다 (DISPLAY)");
  }

  SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);

  Uint32 flags = SDL_WINDOW_OPENGL;
  int w = options.windowed_width, h = options.windowed_height;
  if (!options.full_screen) {
    flags |= SDL_WINDOW_RESIZABLE;
  } else {
    flags |= SDL_WINDOW_FULLSCREEN_DESKTOP | SDL_WINDOW_BORDERLESS;
    SDL_DisplayMode mode;
    if (SDL_GetDesktopDisplayMode(0, &mode) == 0) w = mode.w, h = mode.h;
  }
  if (options.skip_taskbar) flags |= SDL_WINDOW_SKIP_TASKBAR;
  res.window = SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h, flags);
  if (!res.window) return fail("창 생성 실패: {}", SDL_GetError());
  res.gl = SDL_GL_CreateContext(res.window);
  if (!res.gl) return fail("OpenGL 컨텍스트 생성 실패: {}", SDL_GetError());
  SDL_GL_MakeCurrent(res.window, res.gl);
  SDL_GL_SetSwapInterval(1);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  res.imgui = true;
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  ImGui::StyleColorsDark();
  res.imgui_sdl = ImGui_ImplSDL2_InitForOpenGL(res.window, res.gl);
  if (!res.imgui_sdl) return fail("ImGui SDL 초기화 실패");
  res.imgui_gl = ImGui_ImplOpenGL3_Init("#version 130");
  if (!res.imgui_gl) return fail("ImGui OpenGL 초기화 실패");

  GlTextureFactory textures;
  FrameScheduler scheduler;
  WindowContext context{res.window, io, textures};
  std::unique_ptr<WindowApp> app = make_app(context);

  bool running = true;
  bool must_paint = true;
  std::optional<uint64_t> painted;
  auto handle = [&](const SDL_Event& e) {
    ImGui_ImplSDL2_ProcessEvent(&e);
    app->on_event(e);
    scheduler.on_input();
    if (e.type == SDL_QUIT) running = false;
    // The window's contents may have been lost or resized: paint anew.
    if (e.type == SDL_WINDOWEVENT &&
        (e.window.event == SDL_WINDOWEVENT_EXPOSED || e.window.event == SDL_WINDOWEVENT_SHOWN ||
         e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED || e.window.event == SDL_WINDOWEVENT_RESTORED)) {
      must_paint = true;
    }
    if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE &&
        e.window.windowID == SDL_GetWindowID(res.window)) {
      running = false;
    }
  };

  while (running) {
    auto timeout = scheduler.wait_timeout(std::chrono::steady_clock::now());
    SDL_Event e;
    bool got;
    if (!timeout) {
      got = SDL_WaitEvent(&e) != 0;
    } else if (timeout->count() > 0) {
      got = SDL_WaitEventTimeout(&e, static_cast<int>(std::min<int64_t>(timeout->count(), INT32_MAX))) != 0;
    } else {
      got = SDL_PollEvent(&e) != 0;
    }
    if (got) {
      handle(e);
      while (SDL_PollEvent(&e)) handle(e);
    }
    if (!running) break;
    if (!scheduler.frame_due(std::chrono::steady_clock::now())) continue;

    if (app->rebuild_fonts(*io.Fonts)) {
      ImGui_ImplOpenGL3_DestroyFontsTexture();
      ImGui_ImplOpenGL3_CreateFontsTexture();
    }
    ImGui_ImplOpenGL3_NewFrame();
    // The font atlas's pixels (grey and an RGBA copy) are in its texture
    // now; the next rebuild bakes them again.
    if (io.Fonts->TexPixelsAlpha8 || io.Fonts->TexPixelsRGBA32) io.Fonts->ClearTexData();
    ImGui_ImplSDL2_NewFrame();
    int ww = 0, wh = 0;
    SDL_GetWindowSize(res.window, &ww, &wh);
    float ppp = to_points(io, options.pixels_per_point ? options.pixels_per_point(ww, wh) : 1.0f);
    ImGui::NewFrame();

    if (!app->frame(WindowFrame{ImVec2(float(ww) / ppp, float(wh) / ppp), ppp})) {
      ImGui::EndFrame();
      break;
    }

    ImGui::Render();
    uint64_t fingerprint = draw_data_hash(ImGui::GetDrawData(), textures.uploads());
    if (must_paint || painted != fingerprint) {
      int fw = 0, fh = 0;
      SDL_GL_GetDrawableSize(res.window, &fw, &fh);
      glViewport(0, 0, fw, fh);
      glClearColor(0, 0, 0, 1);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
      SDL_GL_SwapWindow(res.window);
      painted = fingerprint;
      must_paint = false;
    }

    scheduler.on_frame_drawn(std::chrono::steady_clock::now(), app->repaint_after());
    if (app->wants_frame_now()) scheduler.request_frame();
    if (!app->keep_running()) running = false;
  }
  // Textures belong to the GL context: drop them while it still exists.
  app.reset();
  return ok();
}

}  // namespace lumivista::gui
