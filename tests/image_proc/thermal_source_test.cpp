// The streamed way of the print-image pipeline (reduced JPEG decode, rows
// straight into the integer row scaler) against the whole-picture ways:
// the full decode scaled with Lanczos-3 for the quality of a reduced decode,
// the float linear resize for a full-size one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <png.h>
// After <cstdio>, which jpeglib.h needs.
#include <jpeglib.h>

#include "common/log.hpp"
#include "image_proc/pipeline.hpp"
#include "image_proc/resample.hpp"
#include "image_proc/sample_images.hpp"
#include "support/image_quality.hpp"
#include "support/picture_bytes.hpp"
#include "support/test_pictures.hpp"

namespace lumivista {
namespace {

using image::Image;
using test::bytes_of;
using test::png;

constexpr uint32_t kDots = 576;

ThermalImageParams grey_only() {
  ThermalImageParams p;
  p.use_dithering = false;
  p.use_adaptive_threshold = false;
  return p;
}

uint8_t clamp_u8(double v) { return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0)); }

// Overlapping waves of colour with a little grain: a photo-like plasma.
Image plasma(uint32_t w, uint32_t h, uint8_t channels = 3) {
  Image img = Image::filled(w, h, channels);
  std::mt19937 rng(5);
  const double s = 600.0 / w;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      double fx = x * s, fy = y * s;
      double v = std::sin(fx / 37) + std::sin(fy / 23) + std::sin((fx + fy) / 41) +
                 std::sin(std::hypot(fx - 300, fy - 200) / 19);
      double grain = double(rng() % 9) - 4;
      uint8_t* p = img.at(x, y);
      p[0] = clamp_u8(128 + 60 * v + grain);
      if (channels >= 3) {
        p[1] = clamp_u8(128 + 60 * std::sin(v * 2.1 + 1) + grain);
        p[2] = clamp_u8(128 + 60 * std::cos(v * 1.3) + grain);
      }
      if (channels == 4) p[3] = static_cast<uint8_t>(x * 255 / w);  // alpha plays no part
    }
  return img;
}

void dot(Image& img, int x, int y, int r, const uint8_t* colour) {
  for (int dy = -r; dy <= r; ++dy)
    for (int dx = -r; dx <= r; ++dx) {
      int px = x + dx, py = y + dy;
      if (px < 0 || py < 0 || px >= int(img.width) || py >= int(img.height)) continue;
      std::copy(colour, colour + 3, img.at(uint32_t(px), uint32_t(py)));
    }
}

// White paper, a grey grid, black axes and three coloured curves.
Image line_chart(uint32_t w, uint32_t h) {
  Image img = Image::filled(w, h, 3, 255);
  const uint8_t grid[] = {190, 190, 190}, black[] = {0, 0, 0};
  const uint8_t curves[][3] = {{220, 30, 30}, {20, 120, 220}, {30, 160, 60}};
  for (uint32_t x = 0; x < w; x += 97)
    for (uint32_t y = 0; y < h; ++y) std::copy(grid, grid + 3, img.at(x, y));
  for (uint32_t y = 0; y < h; y += 89)
    for (uint32_t x = 0; x < w; ++x) std::copy(grid, grid + 3, img.at(x, y));
  for (uint32_t y = 0; y < h; ++y) dot(img, 60, int(y), 2, black);
  for (uint32_t x = 0; x < w; ++x) dot(img, int(x), int(h) - 60, 2, black);
  for (int c = 0; c < 3; ++c)
    for (uint32_t x = 60; x < w; ++x) {
      double y = h * (0.5 + 0.3 * std::sin(x / (90.0 + 40 * c) + c));
      dot(img, int(x), int(y), 2, curves[c]);
    }
  return img;
}

// A dark block and a bright disc on the picture, as objects in a photo.
Image with_shapes(Image img) {
  const uint32_t w = img.width, h = img.height;
  for (uint32_t y = h / 4; y < h * 5 / 8; ++y)
    for (uint32_t x = w / 4; x < w * 9 / 20; ++x) std::fill_n(img.at(x, y), 3, uint8_t{10});
  const double r = h / 7.5;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      if (std::hypot(x - w * 0.7, y - h * 0.4) < r) std::fill_n(img.at(x, y), 3, uint8_t{250});
  return img;
}

std::string jpeg(const Image& img) {
  auto r = image::encode_jpeg(img, 90);
  EXPECT_TRUE(r) << r.error().full();
  return r ? *r : std::string();
}

// Colour at full resolution (4:4:4), as drawing programs save it.
std::string jpeg_full_colour(const Image& img) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = img.width, c.image_height = img.height, c.input_components = 3, c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 1;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(img.at(0, c.next_scanline));
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  std::free(out);
  return bytes;
}

// The whole-picture float way: what the pipeline gave before it streamed.
Image triangle_grey(const std::string& file, uint32_t dots) {
  auto img = image::decode(file);
  EXPECT_TRUE(img) << img.error().full();
  if (!img) return {};
  auto ht = static_cast<uint32_t>(float(img->height) / float(img->width) * float(dots));
  return image::to_grey(image::to_rgba(image::resize(*img, dots, ht, image::Filter::Triangle)));
}

// A photo is decoded at the smallest DCT scale that still gives the print's
// width (its colour kept at half resolution tells it is a photo), and its
// grey picture keeps the quality of the full decode: against the full decode
// turned grey and scaled with Lanczos-3, at least 40 dB PSNR and SSIM 0.97.
TEST(ThermalSource, PhotosComeFromTheSmallestScaleThatGivesThePrintWidth) {
  struct Fixture {
    const char* name;
    std::string file;
    uint32_t dots, decoded_width;
  } fixtures[] = {
      // 2309 x 1387 at 1/4 is 578 x 347: its height at the print width differs
      // by a row between the header's size (345) and the reduced decode's.
      {"photo-like plasma", jpeg(plasma(2309, 1387)), kDots, 578},
      {"plasma, an eighth", jpeg(plasma(4800, 3600)), kDots, 600},
      {"plasma, a quarter for a wide label", jpeg(plasma(4800, 3600)), 1200, 1200},
      {"photo with hard-edged shapes", jpeg(with_shapes(plasma(3000, 2000))), kDots, 750},
      {"exactly twice the print width", jpeg(plasma(1152, 864)), kDots, 576},
      {"portrait", jpeg(plasma(2400, 3200)), kDots, 600},
      {"just under twice the print width", jpeg(plasma(1150, 864)), kDots, 1150},
  };
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.name);
    auto src = ThermalSource::read(bytes_of(f.file), f.dots, grey_only());
    ASSERT_TRUE(src) << src.error().full();
    EXPECT_EQ(src->decoded_width(), f.decoded_width);
    auto got = process_thermal_image(*src, f.dots, grey_only());
    ASSERT_TRUE(got) << got.error().full();
    auto reference = test::reference_grey(bytes_of(f.file), f.dots);
    ASSERT_TRUE(reference);
    ASSERT_EQ(got->width, reference->width);
    ASSERT_EQ(got->height, reference->height);
    ASSERT_EQ(got->channels, 1);
    auto q = test::grey_quality(*got, *reference);
    EXPECT_GE(q.psnr, 40.0);
    EXPECT_GE(q.ssim, 0.97);
  }
}

// Pictures decoded at full size (text and line art saved in grey or with
// full colour, other formats, pictures narrower than the print) go through
// the integer row scaler within a grey level of the whole-picture float way.
TEST(ThermalSource, FullSizeDecodesMatchTheWholePictureWay) {
  struct Fixture {
    const char* name;
    std::string file;
  } fixtures[] = {
      {"text in grey", jpeg(image::to_grey(test::text_page(2400, 1700, 5)))},
      {"line chart in full colour", jpeg_full_colour(line_chart(2400, 1600))},
      {"png with alpha", png(plasma(1500, 1000, 4))},
      {"smaller than the print", jpeg(plasma(400, 300))},
  };
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.name);
    Image expected = triangle_grey(f.file, kDots);
    auto src = ThermalSource::read(bytes_of(f.file), kDots, grey_only());
    ASSERT_TRUE(src) << src.error().full();
    EXPECT_EQ(src->decoded_width(), src->width());
    auto got = process_thermal_image(*src, kDots, grey_only());
    ASSERT_TRUE(got) << got.error().full();
    ASSERT_EQ(got->width, expected.width);
    ASSERT_EQ(got->height, expected.height);
    ASSERT_EQ(got->channels, 1);
    size_t over_one = 0, over_two = 0;
    int worst = 0;
    for (size_t i = 0; i < expected.data.size(); ++i) {
      int d = std::abs(int(got->data[i]) - int(expected.data[i]));
      over_one += d > 1, over_two += d > 2;
      worst = std::max(worst, d);
    }
    const double n = double(expected.data.size());
    EXPECT_LE(over_one / n, 0.001) << over_one << " of " << n;
    EXPECT_LE(over_two / n, 0.0001) << over_two << " of " << n;
    EXPECT_LE(worst, 6);
  }
}

TEST(ThermalSource, SizesAndLogLinesComeFromTheHeader) {
  const std::string file = jpeg(plasma(2309, 1387));
  log::Capture capture;
  auto src = ThermalSource::read(bytes_of(file), kDots, ThermalImageParams{});
  ASSERT_TRUE(src) << src.error().full();
  EXPECT_EQ(src->width(), 2309u);
  EXPECT_EQ(src->height(), 1387u);
  auto out = process_thermal_image(*src, kDots, ThermalImageParams{});
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(out->width, kDots);
  EXPECT_EQ(out->height, 345u);
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"이미지 처리 시작: 2309x1387 → 목표 폭 576px",
                                                          "기본 리사이즈: bilinear", "리사이즈 완료: 576x345",
                                                          "Atkinson 디더링: threshold=140",
                                                          "이미지 처리 완료: 576x345"}));
}

TEST(ThermalSource, EncodedAndDecodedPhotosPrintAlike) {
  // The same picture handed over decoded, as a PNG read in rows, or with
  // stages that need the whole picture: the streamed way is the same
  // arithmetic whichever way the rows come, and scratch kept from an earlier
  // job of another size changes nothing.
  const Image photo = plasma(700, 500);
  const std::string file = png(photo);
  ThermalScratch scratch;
  ASSERT_TRUE(ThermalSource::read(bytes_of(png(plasma(1300, 900))), 200, grey_only(), &scratch));
  for (const auto& params : {grey_only(), ThermalImageParams{}}) {
    auto from_image = process_thermal_image(photo, kDots, params);
    auto src = ThermalSource::read(bytes_of(file), kDots, params, &scratch);
    ASSERT_TRUE(from_image && src);
    auto from_file = process_thermal_image(*src, kDots, params, &scratch);
    ASSERT_TRUE(from_file);
    EXPECT_EQ(*from_file, *from_image);
  }
  // A picture read for one width or for the streamed stages cannot be printed otherwise.
  auto src = ThermalSource::read(bytes_of(file), kDots, grey_only());
  ASSERT_TRUE(src);
  EXPECT_FALSE(process_thermal_image(*src, 300, grey_only()));
  ThermalImageParams tone = grey_only();
  tone.use_tone_adjustment = true;
  EXPECT_FALSE(process_thermal_image(*src, kDots, tone));
  // With a stage that needs it the picture is decoded whole, and prints.
  auto whole = ThermalSource::read(bytes_of(file), kDots, tone);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(process_thermal_image(*whole, kDots, tone));
}

TEST(ThermalSource, RefusalsReadAsForADecodedPicture) {
  // Sizes the pipeline refuses are decoded whole, so the refusal is the same text.
  const std::string wide = png(Image::filled(1000, 1, 3, 9));
  for (uint32_t dots : {0u, 576u}) {
    auto src = ThermalSource::read(bytes_of(wide), dots, ThermalImageParams{});
    ASSERT_TRUE(src);
    auto expected = process_thermal_image(Image::filled(1000, 1, 3, 9), dots, ThermalImageParams{});
    auto got = process_thermal_image(*src, dots, ThermalImageParams{});
    ASSERT_FALSE(got);
    ASSERT_FALSE(expected);
    EXPECT_EQ(got.error().to_string(), expected.error().to_string());
  }
  auto broken = ThermalSource::read(bytes_of(jpeg(plasma(64, 48)).substr(0, 300)), kDots, ThermalImageParams{});
  EXPECT_FALSE(broken);
}

}  // namespace
}  // namespace lumivista
