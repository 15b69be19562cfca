// Reading screenshots: one pixel's colour and how many pixels of a region
// pass a test.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image_proc/image.hpp"

namespace lumivista::test {

struct Pixel {
  int r, g, b;
};

inline Pixel pixel(const image::Image& img, uint32_t x, uint32_t y) {
  const uint8_t* p = img.at(x, y);
  return img.channels >= 3 ? Pixel{p[0], p[1], p[2]} : Pixel{p[0], p[0], p[0]};
}

inline int brightness(Pixel p) { return (p.r + p.g + p.b) / 3; }

// Pixels of [x0, x1) x [y0, y1) for which `f` holds.
template <class F>
size_t count_in(const image::Image& img, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, F f) {
  size_t n = 0;
  for (uint32_t y = y0; y < y1; ++y) {
    for (uint32_t x = x0; x < x1; ++x) n += f(pixel(img, x, y)) ? 1 : 0;
  }
  return n;
}

}  // namespace lumivista::test
