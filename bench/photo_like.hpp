// A camera-like test photo: smooth colour gradients, soft round shapes and a
// little sensor noise, about what a real photo gives the JPEG coder, so its
// size and decode time are realistic.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "image_proc/image.hpp"

namespace lumivista::bench {

inline image::Image photo_like(uint32_t width, uint32_t height) {
  image::Image img = image::Image::filled(width, height, 3);
  uint32_t noise = 12345;
  for (uint32_t y = 0; y < height; ++y) {
    float fy = float(y) / height;
    for (uint32_t x = 0; x < width; ++x) {
      float fx = float(x) / width;
      float dx = fx - 0.6f, dy = fy - 0.45f;
      float disc = std::exp(-(dx * dx + dy * dy) * 18.0f);
      float ripple = 0.5f + 0.5f * std::sin(fx * 37.0f + std::sin(fy * 11.0f) * 3.0f);
      noise = noise * 1664525u + 1013904223u;
      float n = float(noise >> 24) / 255.0f - 0.5f;
      uint8_t* p = img.at(x, y);
      p[0] = uint8_t(std::clamp(255.0f * (0.2f + 0.6f * fx * (1 - disc) + 0.3f * disc) + 12 * n, 0.0f, 255.0f));
      p[1] = uint8_t(std::clamp(255.0f * (0.3f + 0.4f * ripple * fy + 0.2f * disc) + 12 * n, 0.0f, 255.0f));
      p[2] = uint8_t(std::clamp(255.0f * (0.6f - 0.4f * fy + 0.1f * ripple) + 12 * n, 0.0f, 255.0f));
    }
  }
  return img;
}

}  // namespace lumivista::bench
