/*
 * Runs sample pictures through the thermal image pipeline and compares sizes, pixels, error texts
 * and log lines with values worked out by hand. Most checks go through run(), which turns a failed
 * result into a test failure, while the refusal test calls the pipeline directly because it wants
 * the error. Small rows and flat pictures are processed at their own width, so that resizing
 * leaves the numbers alone and a single stage can be checked. Larger pictures then cover scaling,
 * the agreement between settings and the order of the stages.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "image_proc/pipeline.hpp"
#include "image_proc/sample_images.hpp"

namespace lumivista {
namespace {

using image::Image;

// The error text is read only when the expectation fails, since gtest evaluates the streamed part
// on failure alone. A failed run yields an empty image, so the calling test carries on and its own
// comparisons report as well. Leaving out p selects the default settings, which dither.
Image run(const Image& img, uint32_t width, const ThermalImageParams& p = {}) {
  auto r = process_thermal_image(img, width, p);
  EXPECT_TRUE(r) << r.error().full();
  return r ? *r : Image{};
}

// With both black-and-white stages off, the output keeps its grey levels, so tests can check exact
// values or switch on one further stage.
ThermalImageParams grey_only() {
  ThermalImageParams p;
  p.use_dithering = false;
  p.use_adaptive_threshold = false;
  return p;
}

// Repeats one row of values downwards. Several identical rows take vertical differences out of the
// picture, leaving only horizontal effects.
Image grey_row(std::vector<uint8_t> values, uint32_t rows = 1) {
  Image img = Image::filled(uint32_t(values.size()), rows, 1);
  for (uint32_t y = 0; y < rows; ++y) std::copy(values.begin(), values.end(), img.at(0, y));
  return img;
}

// An empty image passes as well, so this relies on run() having already reported a failed result.
bool only_black_and_white(const Image& img) {
  return std::all_of(img.data.begin(), img.data.end(), [](uint8_t v) { return v == 0 || v == 255; });
}

// Gamma, contrast and edge strength are copied from the configuration even though the stages that
// use them stay off. Threshold and supersampling factor are fixed, and exactly one of dithering
// and adaptive threshold is on.
TEST(ThermalImageParams, CallersValuesFollowTheConfig) {
  ImageProcessingConfig cfg;
  cfg.gamma = 1.7f, cfg.contrast = 0.5f, cfg.edge_strength = 3.0f;
  for (bool dithering : {true, false}) {
    cfg.enable_dithering = dithering;
    ThermalImageParams p = ThermalImageParams::from_config(cfg);
    EXPECT_EQ(p.supersample_factor, 2.0f);
    EXPECT_EQ(p.gamma, 1.7f);
    EXPECT_EQ(p.contrast, 0.5f);
    EXPECT_EQ(p.edge_strength, 3.0f);
    EXPECT_EQ(p.threshold, 140);
    EXPECT_FALSE(p.use_supersampling || p.use_high_quality_resize || p.use_edge_enhancement || p.use_tone_adjustment);
    EXPECT_EQ(p.use_dithering, dithering);
    EXPECT_EQ(p.use_adaptive_threshold, !dithering);
  }
  EXPECT_EQ(ThermalImageParams{}, ThermalImageParams::from_config(ImageProcessingConfig{}));
}

// The height follows the width and is truncated: 100 * 576 / 1000 = 57.6 gives 57. The Lanczos
// path then keeps the proportions inside that box, so 57 / 100 * 1000 gives a width of 570, while
// the linear path fills all 576.
TEST(ProcessThermalImage, OutputSizes) {
  ThermalImageParams lanczos = grey_only();
  lanczos.use_high_quality_resize = true;
  ThermalImageParams super = lanczos;
  super.use_supersampling = true;
  struct Case {
    const char* name;
    uint32_t w, h, target;
    ThermalImageParams params;
    uint32_t out_w, out_h;
  } cases[] = {
      {"portrait photo", 1000, 1500, 576, {}, 576, 864},
      {"wide strip, linear", 1000, 100, 576, {}, 576, 57},
      // Fitted inside 576 x 57: the truncated height makes it narrower.
      {"wide strip, lanczos", 1000, 100, 576, lanczos, 570, 57},
      {"portrait, lanczos", 1000, 1500, 576, lanczos, 576, 864},
      {"portrait, supersampling", 1000, 1500, 576, super, 576, 864},
      {"enlarged", 300, 200, 576, {}, 576, 384},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image out = run(test::gradient_image(c.w, c.h, 3), c.target, c.params);
    EXPECT_EQ(out.width, c.out_w);
    EXPECT_EQ(out.height, c.out_h);
    EXPECT_EQ(out.channels, 1);
    EXPECT_EQ(out.data.size(), size_t{c.out_w} * c.out_h);
  }
  // At its own size the Lanczos path leaves the picture alone.
  Image same = test::noise_image(576, 384, 1);
  EXPECT_EQ(run(same, 576, lanczos), same);
}

// The colour versions repeat the grey value in each colour channel, so the weighted grey must come
// back unchanged. Comparing undithered output as well shows a difference of a single level that
// black and white could hide.
TEST(ProcessThermalImage, EveryChannelLayoutGivesTheSameGrey) {
  Image grey = test::noise_image(90, 70, 1);
  Image ga = image::Image::filled(90, 70, 2), rgb = image::to_rgb(grey), rgba = image::to_rgba(grey);
  // The second channel gets a changing pattern unrelated to the grey, so any use of it as
  // brightness would show up.
  for (size_t i = 0; i < grey.pixel_count(); ++i) ga.data[2 * i] = grey.data[i], ga.data[2 * i + 1] = uint8_t(i);
  for (size_t i = 0; i < grey.pixel_count(); ++i) rgba.data[4 * i + 3] = uint8_t(i * 3);  // alpha is ignored
  for (const auto& params : {grey_only(), ThermalImageParams{}}) {
    Image expected = run(grey, 64, params);
    for (const Image* img : {&ga, &rgb, &rgba}) EXPECT_EQ(run(*img, 64, params), expected) << int(img->channels);
  }
}

// In the three-pixel row the last pixel receives two shares: -14 from the first pixel, two places
// away, and +15 from the second, giving 140 - 14 + 15 = 141.
TEST(ProcessThermalImage, AtkinsonDithering) {
  // Grey 140 is not below 140: white, carrying -115 (an eighth: -14) to the
  // right, which makes the next pixel 126 and black; its +15 brings the third to 141.
  EXPECT_EQ(run(grey_row({140, 140, 140}), 3).data, (std::vector<uint8_t>{255, 0, 255}));
  // Second row: (0,1) gets -14 from (0,0) and +15 from (1,0), so 141, white;
  // (1,1) gets -14, +15 and -14, so 127, black.
  EXPECT_EQ(run(grey_row({140, 140}, 2), 2).data, (std::vector<uint8_t>{255, 0, 255, 0}));
  // Pure black and pure white leave no error to pass on, so a flat picture must come out without a
  // single stray dot.
  for (uint8_t level : {0, 255}) {
    Image out = run(Image::filled(40, 30, 3, level), 40);
    EXPECT_TRUE(std::all_of(out.data.begin(), out.data.end(), [&](uint8_t v) { return v == level; })) << int(level);
  }
  Image photo = run(test::gradient_image(200, 120, 3), 100);
  EXPECT_TRUE(only_black_and_white(photo));
  // Transparent black prints black: alpha plays no part.
  Image clear_black = Image::filled(20, 20, 4, 0);
  Image out = run(clear_black, 20);
  EXPECT_TRUE(std::all_of(out.data.begin(), out.data.end(), [](uint8_t v) { return v == 0; }));

  // Dot for dot the loop as written out: a signed copy of the whole picture,
  // each error shared out where it lands inside it.
  ThermalImageParams grey_only;
  // This variable hides the helper function of the same name for the rest of the test. The
  // adaptive threshold is already off in the default settings, so only dithering has to be
  // switched off.
  grey_only.use_dithering = false;
  // Widths 1 to 3 are narrower than or barely as wide as the reach of the pattern, so many shares
  // fall outside the picture. Width 61 covers the ordinary case.
  for (uint32_t w : {1u, 2u, 3u, 61u}) {
    Image grey = run(test::noise_image(w, 37, 1), w, grey_only);
    // Signed 32-bit values are needed because accumulated errors can push a pixel below 0 or above
    // 255, and the loop does not clamp them.
    std::vector<int32_t> e(grey.data.begin(), grey.data.end());
    // A share that lands outside the picture is dropped, not handed to another pixel.
    auto add = [&](int64_t x, int64_t y, int32_t q) {
      if (x >= 0 && y >= 0 && x < int64_t(w) && y < 37) e[size_t(y) * w + size_t(x)] += q;
    };
    for (int64_t y = 0; y < 37; ++y)
      for (int64_t x = 0; x < int64_t(w); ++x) {
        int32_t& v = e[size_t(y) * w + size_t(x)];
        int32_t old = v, now = old < 140 ? 0 : 255;
        v = now;
        // Integer division truncates toward zero, so -115 / 8 is -14 and not -15. Six such shares
        // are passed on and the rest is lost: an error of 126 spreads 6 * 15 = 90.
        int32_t q = (old - now) / 8;
        add(x + 1, y, q), add(x + 2, y, q), add(x - 1, y + 1, q), add(x, y + 1, q), add(x + 1, y + 1, q),
            add(x, y + 2, q);
      }
    // Relies on noise_image returning the same picture for the same arguments. Shares go only to
    // pixels not yet visited, so by now e holds nothing but 0 and 255.
    Image dithered = run(test::noise_image(w, 37, 1), w);
    ASSERT_EQ(dithered.data.size(), e.size());
    for (size_t i = 0; i < e.size(); ++i) ASSERT_EQ(dithered.data[i], e[i]) << "width " << w << ", dot " << i;
  }
}

TEST(ProcessThermalImage, AdaptiveThreshold) {
  ThermalImageParams adaptive;
  adaptive.use_dithering = false;
  adaptive.use_adaptive_threshold = true;
  // Shorter side under 16: radius 0, each pixel against 0.9 of itself: all white.
  Image small = run(test::noise_image(15, 40, 1), 15, adaptive);
  EXPECT_TRUE(std::all_of(small.data.begin(), small.data.end(), [](uint8_t v) { return v == 255; }));

  // A one-dot black line on white stays black, the rest stays white.
  Image lined = Image::filled(64, 64, 1, 255);
  for (uint32_t y = 0; y < 64; ++y) *lined.at(20, y) = 0;
  // A white pixel within 4 columns of the line has one black column among nine, so its mean is
  // about 227 and its level about 204. It stays white, and the line does not thicken.
  Image out = run(lined, 64, adaptive);
  for (uint32_t y = 0; y < 64; ++y)
    for (uint32_t x = 0; x < 64; ++x) ASSERT_EQ(*out.at(x, y), x == 20 ? 0 : 255) << x << "," << y;

  // A dark dot on mid grey: the window mean (radius 4) sets the level, not 140.
  Image dots = Image::filled(64, 64, 1, 100);
  *dots.at(30, 30) = 85;  // below 0.9 x ~100
  *dots.at(10, 10) = 95;  // above it
  // The mean around the darker dot is (80 * 100 + 85) / 81, about 99.8, so the level is about
  // 89.8: 85 falls below it and 95 does not. A fixed level of 140 would have turned the whole
  // picture black.
  Image d = run(dots, 64, adaptive);
  EXPECT_EQ(*d.at(30, 30), 0);
  EXPECT_EQ(*d.at(10, 10), 255);
  // The count also proves that the neighbours of the dots, whose means the dots lower slightly,
  // stay white.
  EXPECT_EQ(std::count(d.data.begin(), d.data.end(), 0), 1);
}

TEST(ProcessThermalImage, ToneStage) {
  ThermalImageParams p = grey_only();
  p.use_tone_adjustment = true;
  struct Case {
    float gamma, contrast;
    std::vector<uint8_t> in, out;
  } cases[] = {
      {1.0f, 1.0f, {0, 77, 255}, {0, 77, 255}},
      {0.5f, 1.0f, {0, 128, 255}, {0, 64, 255}},   // 255 * (128/255)^2 = 64.25
      {2.0f, 1.0f, {0, 64, 255}, {0, 128, 255}},   // 255 * sqrt(64/255) = 127.7
      {1.0f, 2.0f, {10, 100, 200}, {0, 72, 255}},  // (i - 128) * 2 + 128, clamped
  };
  // Each case leaves gamma or contrast at its neutral 1.0, so the two adjustments are checked
  // separately. The expected 128 for 127.7 requires rounding, not truncation.
  for (const auto& c : cases) {
    p.gamma = c.gamma, p.contrast = c.contrast;
    EXPECT_EQ(run(grey_row(c.in), uint32_t(c.in.size()), p).data, c.out) << c.gamma << " " << c.contrast;
  }
}

TEST(ProcessThermalImage, EdgeStage) {
  ThermalImageParams p = grey_only();
  p.use_edge_enhancement = true;
  // The edge stage weighs the channels 0.299/0.587/0.114, plain grey 0.2126/0.7152/0.0722.
  Image red = Image::filled(9, 9, 3, 0);
  for (size_t i = 0; i < red.data.size(); i += 3) red.data[i] = 255;
  // Index 40 is the centre of the 9x9 output (4 * 9 + 4). Sharpening leaves a flat area alone, so
  // only the weights matter: 255 * 0.2126 = 54.2 against 255 * 0.299 = 76.2.
  EXPECT_EQ(run(red, 9, grey_only()).data[40], 54);
  EXPECT_EQ(run(red, 9, p).data[40], 76);

  // A step from 50 to 200 at x = 16: unsharp masking darkens the dark side
  // next to it and brightens the light side; far away nothing changes.
  std::vector<uint8_t> values(32, 50);
  std::fill(values.begin() + 16, values.end(), 200);
  Image out = run(grey_row(values, 8), 32, p);
  // Row 4 of 8 identical rows: the blur sees no vertical change, so the results depend on the step
  // alone.
  const uint8_t* mid = out.at(0, 4);
  EXPECT_NEAR(mid[0], 50, 1);
  EXPECT_NEAR(mid[13], 42, 1);  // blur 56.6: (50 - 56.6) * 1.2 + 50
  // Right at the step the overshoot exceeds the byte range and must clamp to 0 and 255 instead of
  // wrapping around.
  EXPECT_EQ(mid[15], 0);
  EXPECT_EQ(mid[16], 255);
  EXPECT_NEAR(mid[31], 200, 1);
}

// Changes every configuration value whose stage callers leave off, including the resize switch,
// and expects identical output. Only the choice between dithering and adaptive threshold may alter
// the picture.
TEST(ProcessThermalImage, CallersIgnoreTheSwitchedOffStages) {
  Image photo = test::gradient_image(300, 200, 3);
  for (bool dithering : {true, false}) {
    ImageProcessingConfig base;
    base.enable_dithering = dithering;
    Image expected = run(photo, 144, ThermalImageParams::from_config(base));
    ImageProcessingConfig other = base;
    other.gamma = 2.5f, other.contrast = 0.3f, other.edge_strength = 9.0f;
    other.enable_edge_enhancement = !base.enable_edge_enhancement;
    other.skip_resize = true;
    EXPECT_EQ(run(photo, 144, ThermalImageParams::from_config(other)), expected);
    EXPECT_TRUE(only_black_and_white(expected));
  }
  ImageProcessingConfig on, off;
  off.enable_dithering = false;
  EXPECT_NE(run(photo, 144, ThermalImageParams::from_config(on)), run(photo, 144, ThermalImageParams::from_config(off)));
}

// The height of 1000x1 would be 576 / 1000, truncated to 0. For 1x1000 the result would have 576 *
// 576000 = 331776000 pixels, over the limit.
TEST(ProcessThermalImage, RefusesWhatCannotBecomeAPicture) {
  Image malformed = Image::filled(10, 10, 3);
  // A 10x10 picture with 3 channels needs 300 bytes; only the buffer shrinks here, the stated size
  // stays.
  malformed.data.resize(7);
  struct Case {
    const char* name;
    Image img;
    uint32_t width;
    const char* error;
  } cases[] = {
      {"zero width", Image::filled(10, 10, 3), 0, "이미지 처리 실패: 목표 폭이 0px"},
      {"empty image", Image{}, 576, "이미지 처리 실패: 빈 이미지 (0x0)"},
      {"malformed buffer", malformed, 576, "이미지 처리 실패: 이미지 버퍼가 10x10 (3채널) 과 맞지 않음"},
      {"no rows left", Image::filled(1000, 1, 1), 576, "이미지 처리 실패: 1000x1 를 폭 576px 로 줄이면 높이가 0"},
      {"far too tall", Image::filled(1, 1000, 1), 576,
       "이미지 처리 실패: 결과 크기 576x576000 가 한도 100000000 픽셀을 넘음"},
  };
  for (const auto& c : cases) {
    auto r = process_thermal_image(c.img, c.width, {});
    // Stops the test before error() is read from a result that succeeded.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
}

TEST(ProcessThermalImage, LogsEachStage) {
  ThermalImageParams everything;
  // With both switches on, supersampling takes over the resize: its log line appears in place of
  // the Lanczos one.
  everything.use_high_quality_resize = everything.use_supersampling = true;
  everything.use_tone_adjustment = everything.use_edge_enhancement = true;
  everything.use_dithering = false;
  everything.use_adaptive_threshold = true;
  ThermalImageParams lanczos = grey_only();
  lanczos.use_high_quality_resize = true;
  struct Case {
    uint32_t w, h;
    ThermalImageParams params;
    std::vector<std::string> lines;
  } cases[] = {
      {100, 150, {},
       {"이미지 처리 시작: 100x150 → 목표 폭 48px", "기본 리사이즈: bilinear", "리사이즈 완료: 48x72",
        "Atkinson 디더링: threshold=140", "이미지 처리 완료: 48x72"}},
      {100, 10, lanczos,
       {"이미지 처리 시작: 100x10 → 목표 폭 48px", "Lanczos 리사이즈: 100x10 → 48x4", "리사이즈 완료: 40x4",
        "이미지 처리 완료: 40x4"}},
      {100, 150, everything,
       {"이미지 처리 시작: 100x150 → 목표 폭 48px", "슈퍼샘플링: 100x150 → 96x144 → 48x72", "리사이즈 완료: 48x72",
        "열전사 최적화: 감마=0.8, 대비=1.4", "엣지 강화: strength=1.2", "적응형 임계값: global_threshold=140",
        "이미지 처리 완료: 48x72"}},
  };
  for (const auto& c : cases) {
    // Created before each run and dropped after it, so each case sees only its own lines. The full
    // list is compared, which fixes the order of the stages too.
    log::Capture capture;
    run(test::gradient_image(c.w, c.h, 3), 48, c.params);
    EXPECT_EQ(capture.messages(), c.lines);
    for (const auto& r : capture.records()) EXPECT_EQ(r.target, "lumivista::image_proc");
    EXPECT_EQ(capture.messages(log::Level::Info).size(), 2u);
  }
}

}  // namespace
}  // namespace lumivista
