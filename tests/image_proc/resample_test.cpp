#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "image_proc/resample.hpp"
#include "image_proc/sample_images.hpp"

namespace lumivista {
namespace {

using image::Filter;
using image::Image;

constexpr Filter kFilters[] = {Filter::Box, Filter::Triangle, Filter::Lanczos3};

Image row(std::vector<uint8_t> values) {
  return Image{.width = uint32_t(values.size()), .height = 1, .channels = 1, .data = std::move(values)};
}

Image transpose(const Image& img) {
  Image t = Image::filled(img.height, img.width, img.channels);
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < img.width; ++x)
      for (uint8_t c = 0; c < img.channels; ++c) t.at(y, x)[c] = img.at(x, y)[c];
  return t;
}

struct SizeCase {
  uint32_t sw, sh, dw, dh;
};
constexpr SizeCase kSizes[] = {
    {40, 30, 576, 432},  // enlarge
    {400, 300, 57, 43},  // shrink by an uneven factor
    {1, 1, 9, 5},        // from a single pixel
    {33, 17, 1, 1},      // to a single pixel
    {50, 2, 7, 90},      // shrink one axis, enlarge the other
    {16, 16, 16, 3},     // one axis only
    {3, 200, 3, 7},
};

TEST(Resize, ExactSizesAndConstantImagesStayConstant) {
  const uint8_t colour[] = {0, 77, 200, 255};
  for (Filter f : kFilters)
    for (const auto& s : kSizes)
      for (uint8_t channels = 1; channels <= 4; ++channels) {
        SCOPED_TRACE(testing::Message() << "filter " << int(f) << " " << s.sw << "x" << s.sh << " -> " << s.dw << "x"
                                        << s.dh << " channels " << int(channels));
        Image src = Image::filled(s.sw, s.sh, channels);
        for (size_t i = 0; i < src.data.size(); ++i) src.data[i] = colour[i % channels];
        Image out = image::resize(src, s.dw, s.dh, f);
        ASSERT_EQ(out.width, s.dw);
        ASSERT_EQ(out.height, s.dh);
        ASSERT_EQ(out.channels, channels);
        ASSERT_EQ(out.data.size(), size_t{s.dw} * s.dh * channels);
        for (size_t i = 0; i < out.data.size(); ++i) ASSERT_EQ(out.data[i], colour[i % channels]) << "at " << i;
      }
}

TEST(Resize, KnownSmallCases) {
  struct Case {
    const char* name;
    Image src;
    uint32_t w;
    Filter f;
    std::vector<uint8_t> expected;
  } cases[] = {
      // Halving with a box averages pairs.
      {"box halves", row({0, 100, 200, 250}), 2, Filter::Box, {50, 225}},
      // Enlarging with a box repeats the nearest pixel.
      {"box doubles", row({10, 90}), 4, Filter::Box, {10, 10, 90, 90}},
      // Linear enlargement; the outer samples repeat the edge.
      {"triangle doubles", row({0, 255}), 4, Filter::Triangle, {0, 64, 191, 255}},
      // Shrinking widens the triangle to two source pixels; at the borders the
      // cut-off weights are renormalised: (0*.75 + 100*.75 + 200*.25) / 1.75 = 71.4.
      {"triangle halves", row({0, 100, 200, 250}), 2, Filter::Triangle, {71, 207}},
      // Integer positions of Lanczos hit its zeros, so an unchanged axis is exact.
      {"lanczos same size", row({3, 250, 0, 99}), 4, Filter::Lanczos3, {3, 250, 0, 99}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(image::resize(c.src, c.w, 1, c.f).data, c.expected);
  }
}

// Lanczos overshoots next to a step; the overshoot must clamp, not wrap around.
TEST(Resize, LanczosOvershootIsClamped) {
  Image out = image::resize(row({0, 0, 0, 255, 255, 255}), 12, 1, Filter::Lanczos3);
  ASSERT_EQ(out.data.size(), 12u);
  for (int i = 0; i < 5; ++i) EXPECT_LT(out.data[i], 20) << i;
  for (int i = 7; i < 12; ++i) EXPECT_GT(out.data[i], 235) << i;
}

// Resizing a transposed picture gives the transposed result: catches mixed-up
// axes, strides and channel offsets in either pass.
TEST(Resize, AxesAreTreatedAlike) {
  Image src = test::noise_image(31, 19, 3);
  for (Filter f : kFilters) {
    SCOPED_TRACE(int(f));
    Image a = image::resize(src, 11, 47, f);
    Image b = transpose(image::resize(transpose(src), 47, 11, f));
    ASSERT_EQ(a.data.size(), b.data.size());
    for (size_t i = 0; i < a.data.size(); ++i) ASSERT_LE(std::abs(a.data[i] - b.data[i]), 1) << "at " << i;
  }
}

TEST(Resize, EmptyRequestsAndSources) {
  Image src = test::noise_image(4, 4, 2);
  Image zero = image::resize(src, 0, 3, Filter::Triangle);
  EXPECT_EQ(zero.width, 0u);
  EXPECT_TRUE(zero.data.empty());
  Image from_empty = image::resize(Image::filled(0, 0, 3), 2, 2, Filter::Lanczos3);
  EXPECT_EQ(from_empty, Image::filled(2, 2, 3));
}

}  // namespace
}  // namespace lumivista
