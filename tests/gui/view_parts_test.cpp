// The view's window-free parts: events to frame input, the frame scheduler
// and the font atlas built from the texts on screen.
#include <gtest/gtest.h>

#include <imgui.h>

#include "gui/view/fonts.hpp"
#include "gui/window/frame_scheduler.hpp"
#include "gui/view/sdl_input.hpp"

namespace lumivista::gui {
namespace {

using namespace std::chrono_literals;

// Only the left button is made here. The timestamp is the caller's, in milliseconds, so double-tap
// timing is set by the test and no real clock takes part.
SDL_Event mouse_button(Uint32 type, int x, int y, Uint32 t) {
  SDL_Event e{};
  e.type = type;
  e.button.button = SDL_BUTTON_LEFT;
  e.button.x = x;
  e.button.y = y;
  e.button.timestamp = t;
  return e;
}

// Position and step are set separately, so a caller has to keep them in agreement: from 40 to 43
// goes with a dx of 3.
SDL_Event motion(int x, int y, int dx, int dy) {
  SDL_Event e{};
  e.type = SDL_MOUSEMOTION;
  e.motion.x = x;
  e.motion.y = y;
  e.motion.xrel = dx;
  e.motion.yrel = dy;
  return e;
}

// SDL gives finger positions as fractions of the window from 0 to 1, not as pixels; only the
// screen size handed to take() turns them into distances.
SDL_Event finger(Uint32 type, SDL_FingerID id, float x, float y) {
  SDL_Event e{};
  e.type = type;
  e.tfinger.fingerId = id;
  e.tfinger.x = x;
  e.tfinger.y = y;
  return e;
}

SDL_Event key(Uint32 type, SDL_Keycode sym) {
  SDL_Event e{};
  e.type = type;
  e.key.keysym.sym = sym;
  return e;
}

// The width decides the pinch distances below: fingers at 0.4 and 0.6 are 0.2 x 600 = 120 points
// apart.
constexpr Vec2 kScreen{600, 1000};

TEST(FrameInputBuilder, ATapIsAReleaseWithoutADrag) {
  FrameInputBuilder b;
  b.process(mouse_button(SDL_MOUSEBUTTONDOWN, 40, 50, 1000));
  auto f1 = b.take(kScreen);
  EXPECT_FALSE(f1.click) << "a press alone is no tap";
  EXPECT_TRUE(f1.pointer_down);
  EXPECT_TRUE(f1.has_activity());

  b.process(motion(43, 52, 3, 2));  // within the drag threshold
  b.process(mouse_button(SDL_MOUSEBUTTONUP, 43, 52, 1100));
  auto f2 = b.take(kScreen);
  ASSERT_TRUE(f2.click);
  EXPECT_EQ(*f2.click, (Vec2{43, 52}));
  // Movement below the threshold is still reported as pointer movement, even though the press ends
  // as a tap.
  EXPECT_EQ(f2.pointer_delta, (Vec2{3, 2}));
  EXPECT_FALSE(f2.double_tap);

  // Taking a frame uses up its click and movement, while the pointer's last position carries over
  // to the next one.
  auto f3 = b.take(kScreen);
  EXPECT_FALSE(f3.click);
  EXPECT_FALSE(f3.pointer_down);
  EXPECT_FALSE(f3.has_activity());
  EXPECT_EQ(f3.pointer, (Vec2{43, 52}));
  EXPECT_EQ(f3.screen_size, kScreen);

  // Pressed and released within one frame still counts as held.
  b.process(mouse_button(SDL_MOUSEBUTTONDOWN, 200, 200, 5000));
  b.process(mouse_button(SDL_MOUSEBUTTONUP, 200, 200, 5050));
  auto f4 = b.take(kScreen);
  EXPECT_TRUE(f4.click);
  EXPECT_TRUE(f4.pointer_down);
}

TEST(FrameInputBuilder, ADragIsNoTapEvenWhenItComesBack) {
  FrameInputBuilder b;
  b.process(mouse_button(SDL_MOUSEBUTTONDOWN, 100, 100, 0));
  b.process(motion(140, 100, 40, 0));
  auto f = b.take(kScreen);
  EXPECT_EQ(f.drag_delta, (Vec2{40, 0}));
  // The release lands exactly on the press point, so comparing just those two positions would call
  // this a tap. The drag has to be remembered from the moment it passed the threshold, across the
  // take() in between.
  b.process(motion(100, 100, -40, 0));
  b.process(mouse_button(SDL_MOUSEBUTTONUP, 100, 100, 400));
  f = b.take(kScreen);
  EXPECT_FALSE(f.click);
  EXPECT_EQ(f.drag_delta, (Vec2{-40, 0}));
}

TEST(FrameInputBuilder, DoubleTapNeedsTwoQuickTapsCloseTogether) {
  struct Case {
    Uint32 gap_ms;
    int dx;
    bool double_tap;
  };
  // The time limit is inclusive: 300 ms still pairs, 301 ms does not. Distance counts on its own,
  // so 40 px apart fails although only 100 ms passed.
  for (auto c : {Case{250, 10, true}, Case{300, 0, true}, Case{301, 0, false}, Case{100, 40, false}}) {
    FrameInputBuilder b;
    b.process(mouse_button(SDL_MOUSEBUTTONDOWN, 300, 300, 1000));
    b.process(mouse_button(SDL_MOUSEBUTTONUP, 300, 300, 1000));
    // The first tap's frame is taken here so that the check below sees the second tap; the memory
    // of the first must outlast its frame.
    b.take(kScreen);
    Uint32 t = 1000 + c.gap_ms;
    b.process(mouse_button(SDL_MOUSEBUTTONDOWN, 300 + c.dx, 300, t));
    b.process(mouse_button(SDL_MOUSEBUTTONUP, 300 + c.dx, 300, t));
    EXPECT_EQ(b.take(kScreen).double_tap, c.double_tap) << c.gap_ms << " ms, " << c.dx << " px";
  }
}

TEST(FrameInputBuilder, TapsFasterThanFramesEachGetAFrame) {
  // A slow frame: three quick taps and a far one arrive before it is drawn.
  FrameInputBuilder b;
  const int taps[][2] = {{20, 1000}, {20, 1100}, {20, 1200}, {500, 1300}};  // x, ms
  for (auto& [x, t] : taps) {
    b.process(mouse_button(SDL_MOUSEBUTTONDOWN, x, 20, Uint32(t)));
    b.process(mouse_button(SDL_MOUSEBUTTONUP, x, 20, Uint32(t)));
  }
  // This comes after the last release, so it belongs to the newest frame and must not move the
  // clicks already queued.
  b.process(motion(510, 30, 10, 10));
  struct Want {
    float x;
    bool double_tap;
  };
  // The third tap comes only 100 ms after the second, yet is no double tap: the pair before it has
  // used the second one up. The fourth is near enough in time but 480 px away.
  for (auto w : {Want{20, false}, Want{20, true}, Want{20, false}, Want{500, false}}) {
    bool last = w.x == 500;
    // Each, the newest too, asks for its frame: the window may have nothing
    // else that would draw one.
    EXPECT_TRUE(b.has_waiting_frame()) << "tap at " << w.x;
    auto f = b.take(kScreen);
    ASSERT_TRUE(f.click);
    EXPECT_EQ(*f.click, (Vec2{w.x, 20}));
    EXPECT_EQ(f.double_tap, w.double_tap) << "tap at " << w.x;
    EXPECT_TRUE(f.pointer_down);
    EXPECT_EQ(f.screen_size, kScreen);
    if (last) {
      EXPECT_EQ(f.pointer, (Vec2{510, 30})) << "the newest frame keeps the pointer's moves";
    }
  }
  EXPECT_FALSE(b.has_waiting_frame());
  auto after = b.take(kScreen);
  EXPECT_FALSE(after.click);
  EXPECT_FALSE(after.has_activity());
}

TEST(FrameInputBuilder, PinchScrollAndKeys) {
  FrameInputBuilder b;
  b.take(kScreen);
  b.process(finger(SDL_FINGERDOWN, 1, 0.4f, 0.5f));
  b.process(finger(SDL_FINGERDOWN, 2, 0.6f, 0.5f));  // 120 points apart
  // The second finger landing only sets the distance to measure from. The zoom is a factor, so 1
  // means no change, and 240 / 120 gives 2 on the next move.
  EXPECT_FLOAT_EQ(b.take(kScreen).zoom_delta, 1.0f);
  b.process(finger(SDL_FINGERMOTION, 2, 0.8f, 0.5f));  // 240 points apart
  auto f = b.take(kScreen);
  EXPECT_NEAR(f.zoom_delta, 2.0f, 1e-4);
  EXPECT_TRUE(f.pointer_down);
  b.process(finger(SDL_FINGERUP, 1, 0.4f, 0.5f));
  b.process(finger(SDL_FINGERMOTION, 2, 0.9f, 0.5f));  // one finger: no pinch
  EXPECT_FLOAT_EQ(b.take(kScreen).zoom_delta, 1.0f);
  b.process(finger(SDL_FINGERUP, 2, 0.9f, 0.5f));

  SDL_Event wheel{};
  wheel.type = SDL_MOUSEWHEEL;
  wheel.wheel.preciseY = -1.5f;
  b.process(wheel);
  // One wheel unit scrolls 50 points, so -1.5 gives -75; the fraction is kept, not rounded.
  EXPECT_FLOAT_EQ(b.take(kScreen).scroll_y, -75.0f);

  // The press itself is reported in one frame only, while the held state lasts until the key goes
  // up.
  b.process(key(SDL_KEYDOWN, SDLK_ESCAPE));
  f = b.take(kScreen);
  EXPECT_TRUE(f.escape_pressed);
  EXPECT_TRUE(f.any_key_down);
  f = b.take(kScreen);
  EXPECT_FALSE(f.escape_pressed);
  EXPECT_TRUE(f.any_key_down) << "still held";
  b.process(key(SDL_KEYUP, SDLK_ESCAPE));
  EXPECT_FALSE(b.take(kScreen).has_activity());
}

TEST(FrameScheduler, SleepsUntilInputOrTheRequestedFrame) {
  FrameScheduler s;
  // Times are made up and passed in, so the test runs without sleeping.
  auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_EQ(s.wait_timeout(t0), 0ms) << "the first frame is drawn at once";

  s.on_frame_drawn(t0, 100ms);
  EXPECT_EQ(s.wait_timeout(t0), 100ms);
  EXPECT_EQ(s.wait_timeout(t0 + 60ms), 40ms);
  EXPECT_FALSE(s.frame_due(t0 + 99ms));
  EXPECT_TRUE(s.frame_due(t0 + 100ms));

  // No repaint wanted: only input brings a frame, then one more after it.
  s.on_frame_drawn(t0, std::nullopt);
  // An empty result means waiting without limit, unlike 0 ms, which means drawing now.
  EXPECT_EQ(s.wait_timeout(t0 + 1h), std::nullopt);
  s.on_input();
  s.on_frame_drawn(t0, std::nullopt);
  EXPECT_EQ(s.wait_timeout(t0), 0ms);
  s.on_frame_drawn(t0, std::nullopt);
  EXPECT_EQ(s.wait_timeout(t0), std::nullopt);

  // A requested frame is a single one: drawing it settles the request, without the extra frame
  // that follows input.
  s.request_frame();
  EXPECT_TRUE(s.frame_due(t0));
  s.on_frame_drawn(t0, std::nullopt);
  EXPECT_FALSE(s.frame_due(t0));
}

class FontAtlas : public ::testing::Test {
 protected:
  // ImGui makes a new context current by itself only when none is, so each test's context must be
  // destroyed before the next one starts.
  FontAtlas() { ctx_ = ImGui::CreateContext(); }
  ~FontAtlas() override { ImGui::DestroyContext(ctx_); }
  ImFontAtlas& atlas() { return *ImGui::GetIO().Fonts; }
  ImGuiContext* ctx_;
};

// The lookup without fallback is needed because the plain one returns a substitute glyph for a
// missing character. Line breaks are skipped, as they have no glyph to draw.
bool has_glyphs(const ImFont* f, std::string_view text) {
  for (char32_t cp : code_points(text)) {
    if (cp == U'\n') continue;
    if (!f->FindGlyphNoFallback(static_cast<ImWchar>(cp))) return false;
  }
  return true;
}

TEST(GlyphRanges, MergesNeighboursIntoPairs) {
  // Ranges are inclusive first and last pairs ended by a zero, as ImGui expects; a lone character
  // such as x is a pair with itself.
  EXPECT_EQ(glyph_ranges(code_points("abcx가각")), (std::vector<ImWchar>{'a', 'c', 'x', 'x', 0xAC00, 0xAC01, 0}));
  // The literal is split because a hex escape would otherwise take the b as another digit.
  EXPECT_EQ(code_points("a\xff" "b"), (std::set<char32_t>{'a', 'b'}));  // an invalid byte is skipped
}

TEST_F(FontAtlas, HoldsTheTextsOnScreenAndWhatIsAddedLater) {
  FontBook fonts;
  if (!fonts.has_font_file()) GTEST_SKIP() << "fonts-nanum is not installed";
  fonts.build(atlas());
  EXPECT_FALSE(fonts.needs_rebuild());
  for (float size : {13.f, 16.f, 22.f, 36.f, 48.f}) {
    ImFont* f = fonts.font(size);
    ASSERT_NE(f, nullptr);
    EXPECT_FLOAT_EQ(f->FontSize, size);
    for (auto t : kiosk_texts()) EXPECT_TRUE(has_glyphs(f, t)) << size << ": " << t;
  }
  ImFont* brand = fonts.font(140, FontStyle::Bold);
  ASSERT_NE(brand, nullptr);
  EXPECT_FLOAT_EQ(brand->FontSize, 140);
  EXPECT_TRUE(has_glyphs(brand, "LumiVista"));
  EXPECT_FALSE(has_glyphs(brand, "인쇄")) << "only the brand text is baked that large";
  EXPECT_LE(atlas().TexWidth, 4096);
  EXPECT_LE(atlas().TexHeight, 4096);

  EXPECT_FALSE(has_glyphs(fonts.font(18), "눈꽃 축제"));
  EXPECT_TRUE(fonts.require("눈꽃 축제"));
  // These characters were already asked for by the longer text, so nothing new is wanted, but the
  // rebuild stays due until build() runs.
  EXPECT_FALSE(fonts.require("축제"));
  EXPECT_TRUE(fonts.needs_rebuild());
  fonts.build(atlas());
  EXPECT_TRUE(has_glyphs(fonts.font(18), "눈꽃 축제"));
}

TEST_F(FontAtlas, WithoutTheFontFileTheDefaultFontStandsIn) {
  FontBook fonts(FontFiles{"/nonexistent/a.ttf", "/nonexistent/b.ttf"});
  EXPECT_FALSE(fonts.has_font_file());
  fonts.build(atlas());
  ASSERT_NE(fonts.font(22), nullptr);
  // Size and style still have to yield a usable font here, so callers need no null check of their
  // own when the files are absent.
  ASSERT_NE(fonts.font(140, FontStyle::Bold), nullptr);
  EXPECT_TRUE(atlas().IsBuilt());
}

}  // namespace
}  // namespace lumivista::gui
