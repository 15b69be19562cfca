// The splash's close rules and its drawing size, as tables.
#include <gtest/gtest.h>

#include "splash/close_rules.hpp"
#include "splash/display_probe.hpp"
#include "splash/splash_image.hpp"

namespace lumivista::splash {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// Checks three pure functions by table: when the splash closes, how large its image is drawn, and
// which process name counts as the display program. Time is passed in as an argument, so the edges
// at 3 s and 60 s are hit to the millisecond without a clock. For closing, Escape wins over
// everything, then a finished grace, then the safety time-out.
TEST(SplashCloseRules, WholeSecondsEscapeFirst) {
  struct Case {
    Ms now;
    std::optional<Ms> seen;
    bool escape;
    std::optional<SplashClose> want;
  };
  const Case cases[] = {
      {0ms, std::nullopt, false, std::nullopt},
      {59'999ms, std::nullopt, false, std::nullopt},
      {60'000ms, std::nullopt, false, SplashClose::SafetyTimeout},
      {10'000ms, 7'001ms, false, std::nullopt},           // 2.999 s of grace is 2 whole seconds
      {10'001ms, 7'001ms, false, SplashClose::DisplayReady},
      {0ms, 0ms, false, std::nullopt},                    // seen in the first frame
      {3'000ms, 0ms, false, SplashClose::DisplayReady},
      {59'999ms, 58'500ms, false, std::nullopt},          // seen at 58.5 s: the safety time-out comes first
      {60'000ms, 58'500ms, false, SplashClose::SafetyTimeout},
      {65'000ms, 58'500ms, false, SplashClose::DisplayReady},  // past both: the grace is named
      {0ms, std::nullopt, true, SplashClose::Escape},
      {70'000ms, 1'000ms, true, SplashClose::Escape},
  };
  // The table's times are offsets from this point. Only differences matter to the decision, so its
  // own value is arbitrary.
  std::chrono::steady_clock::time_point start(1000s);
  for (const auto& c : cases) {
    std::optional<std::chrono::steady_clock::time_point> seen;
    // An unset value must stay unset, as it means the display was never seen, while an offset of 0
    // means it was seen in the first frame.
    if (c.seen) seen = start + *c.seen;
    EXPECT_EQ(close_decision(start + c.now, start, seen, c.escape), c.want)
        << "now " << c.now.count() << " seen " << (c.seen ? c.seen->count() : -1) << " esc " << c.escape;
  }
  EXPECT_EQ(close_reason_text(SplashClose::DisplayReady), "display ready + 3s");
  EXPECT_EQ(close_reason_text(SplashClose::SafetyTimeout), "safety timeout 60s");
}

// The scale is the smallest of 0.6 × area width / image width, 0.5 × area height / image height,
// and 1. For 500x4000 in 1080x1920 that is the smallest of 1.296, 0.24 and 1, which gives 120x960.
TEST(SplashImageSize, AtMostSixTenthsWideHalfHighNeverEnlarged) {
  struct Case {
    float aw, ah;
    uint32_t w, h;
    DrawSize want;
  };
  const Case cases[] = {
      {1080, 1920, 4000, 3000, {648, 486}},  // scale 0.162
      {1080, 1920, 200, 100, {200, 100}},
      {1080, 1920, 500, 4000, {120, 960}},   // the height limits it
      {1920, 1080, 1152, 540, {1152, 540}},  // exactly at both limits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splash_image_size(c.aw, c.ah, c.w, c.h), c.want) << c.w << "x" << c.h << " in " << c.aw << "x" << c.ah;
  }
}

// The whole name must match, extension included; only the case of the letters is free.
TEST(DisplayProbe, ImageNameInAnyCase) {
  EXPECT_TRUE(is_display_program("lumivista-display.exe"));
  EXPECT_TRUE(is_display_program("LUMIVISTA-DISPLAY.EXE"));
  EXPECT_TRUE(is_display_program("LumiVista-Display.exe"));
  EXPECT_FALSE(is_display_program("lumivista-display"));
  EXPECT_FALSE(is_display_program("lumivista-webview.exe"));
  EXPECT_FALSE(is_display_program("lumivista-display.exe.old"));
  EXPECT_FALSE(is_display_program(""));
}

}  // namespace
}  // namespace lumivista::splash
