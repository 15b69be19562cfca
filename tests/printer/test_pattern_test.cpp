// The test print's pattern, pixel by pixel at the widths that show its rules:
// the ruler's three tick lengths, the edge block, both diagonals, and the
// narrow widths where the marks run into each other.
#include <gtest/gtest.h>

#include <set>

#include "printer/test_pattern.hpp"

namespace lumivista {
namespace {

bool dark(const image::Image& img, uint32_t x, uint32_t y) {
  const uint8_t* p = img.at(x, y);
  EXPECT_TRUE((p[0] == 0 && p[1] == 0 && p[2] == 0) || (p[0] == 255 && p[1] == 255 && p[2] == 255))
      << "pixel " << x << "," << y << " is neither black nor white";
  return p[0] == 0;
}

// Columns with a dark pixel on row y, leaving out the frame's.
std::vector<uint32_t> inner_dark_columns(const image::Image& img, uint32_t y) {
  std::vector<uint32_t> out;
  for (uint32_t x = 1; x + 1 < img.width; ++x) {
    if (dark(img, x, y)) out.push_back(x);
  }
  return out;
}

TEST(TestPattern, Width576) {
  image::Image img = draw_test_pattern(576);
  ASSERT_EQ(img.width, 576u);
  ASSERT_EQ(img.height, 200u);
  ASSERT_EQ(img.channels, 3);

  // Frame.
  for (uint32_t x = 0; x < 576; ++x) EXPECT_TRUE(dark(img, x, 0) && dark(img, x, 199)) << x;
  for (uint32_t y = 0; y < 200; ++y) EXPECT_TRUE(dark(img, 0, y) && dark(img, 575, y)) << y;

  // Ticks on row 8 every 10 columns (the diagonals cross row 8 near x = 23 and 553).
  auto columns = inner_dark_columns(img, 8);
  std::set<uint32_t> row8(columns.begin(), columns.end());
  EXPECT_EQ(row8.size(), 57u + 4u);  // 10..570, and two pixels of each diagonal
  for (uint32_t x = 10; x < 576; x += 10) EXPECT_TRUE(row8.count(x)) << x;
  // Long ticks reach row 21, medium ones row 17, short ones row 12.
  for (uint32_t x = 100; x <= 500; x += 100) {
    EXPECT_TRUE(dark(img, x, 21)) << x;
    EXPECT_FALSE(dark(img, x, 22)) << x;
  }
  for (uint32_t x = 50; x <= 550; x += 100) {
    EXPECT_TRUE(dark(img, x, 17)) << x;
    EXPECT_FALSE(dark(img, x, 18)) << x;
  }
  for (uint32_t x : {10u, 20u, 130u, 570u}) {
    EXPECT_TRUE(dark(img, x, 12)) << x;
    EXPECT_FALSE(dark(img, x, 13)) << x;
    EXPECT_FALSE(dark(img, x, 7)) << x;
  }

  // The edge block: columns 560..573, rows 90..109.
  for (uint32_t y = 90; y < 110; ++y) {
    for (uint32_t x = 560; x < 574; ++x) EXPECT_TRUE(dark(img, x, y)) << x << "," << y;
    EXPECT_FALSE(dark(img, 559, y));
    EXPECT_FALSE(dark(img, 574, y));
  }
  EXPECT_FALSE(dark(img, 565, 89));
  EXPECT_FALSE(dark(img, 565, 110));

  // Diagonals: y = floor(x * (200/576)) in single precision.
  const float slope = 200.0f / 576.0f;
  for (uint32_t x = 0; x < 576; ++x) {
    auto y = static_cast<uint32_t>(static_cast<float>(x) * slope);
    EXPECT_TRUE(dark(img, x, y)) << x;
    EXPECT_TRUE(dark(img, x, 199 - y)) << x;
  }
  EXPECT_TRUE(dark(img, 575, 199));
  EXPECT_TRUE(dark(img, 575, 0));
  // A spot away from every mark stays white.
  EXPECT_FALSE(dark(img, 300, 150));
}

TEST(TestPattern, Width10HasOneLongTickAndAClippedEdgeBlock) {
  image::Image img = draw_test_pattern(10);
  ASSERT_EQ(img.width, 10u);
  // The only tick is the long one at x = 0, under the frame.
  for (uint32_t y = 8; y <= 21; ++y) EXPECT_TRUE(dark(img, 0, y));
  // Edge block: columns 0..7 on rows 90..109; column 8 only as the diagonal.
  for (uint32_t y = 90; y < 110; ++y) {
    for (uint32_t x = 0; x < 8; ++x) EXPECT_TRUE(dark(img, x, y)) << x << "," << y;
    EXPECT_FALSE(dark(img, 8, y)) << y;
  }
  // The slope is 20: columns 0..9 reach rows 0, 20, ..., 180.
  for (uint32_t x = 0; x < 10; ++x) {
    EXPECT_TRUE(dark(img, x, x * 20)) << x;
    EXPECT_TRUE(dark(img, x, 199 - x * 20)) << x;
  }
  EXPECT_FALSE(dark(img, 5, 50));
}

TEST(TestPattern, Width1IsOneBlackColumnAndWidth0IsEmpty) {
  image::Image img = draw_test_pattern(1);
  ASSERT_EQ(img.width, 1u);
  for (uint32_t y = 0; y < 200; ++y) EXPECT_TRUE(dark(img, 0, y)) << y;
  EXPECT_TRUE(draw_test_pattern(0).empty());
}

}  // namespace
}  // namespace lumivista
