/*
 * Paints black strokes over a white image in a fixed order: frame, diagonals, ruler, then the edge
 * block, each clamped to the image.
 */
#include "printer/test_pattern.hpp"

namespace lumivista {

image::Image draw_test_pattern(uint32_t width) {
  constexpr uint32_t h = kTestPatternHeight;
  image::Image img = image::Image::filled(width, h, 3, 255);
  auto black = [&](uint32_t x, uint32_t y) {
    uint8_t* p = img.at(x, y);
    p[0] = p[1] = p[2] = 0;
  };
  // Must precede the drawing: with no columns, width - 1 would wrap and the slope would divide by
  // zero.
  if (width == 0) return img;

  for (uint32_t x = 0; x < width; ++x) {
    black(x, 0);
    black(x, h - 1);
  }
  for (uint32_t y = 0; y < h; ++y) {
    black(0, y);
    black(width - 1, y);
  }
  // The slope is taken in single precision first, as the printed pattern
  // has always been drawn.
  const float slope = 200.0f / static_cast<float>(width);
  for (uint32_t x = 0; x < width; ++x) {
    // At width 400 the slope is 0.5, so column 399 gives row 199 and its mirror row 0.
    auto y = static_cast<uint32_t>(static_cast<float>(x) * slope);
    if (y < h) {
      black(x, y);
      black(x, h - 1 - y);
    } else {
      black(x, 0);
    }
  }
  for (uint32_t x = 0; x < width; x += 10) {
    // Column 100 reaches row 21, column 50 row 17 and column 10 row 12.
    uint32_t last = x % 100 == 0 ? 21 : x % 50 == 0 ? 17 : 12;
    for (uint32_t y = 8; y <= last; ++y) black(x, y);
  }
  // Width 576 fills columns 560 to 573; the tests stop narrow widths from wrapping below zero.
  const uint32_t from = width > 16 ? width - 16 : 0;
  const uint32_t to = width > 2 ? width - 2 : 0;
  for (uint32_t y = 90; y < 110; ++y) {
    for (uint32_t x = from; x < to; ++x) black(x, y);
  }
  return img;
}

}  // namespace lumivista
