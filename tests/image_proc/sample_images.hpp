// Small synthetic pictures for the image tests.
#pragma once

#include <cstdint>
#include <random>

#include "image_proc/image.hpp"

namespace lumivista::test {

// Every byte random (fixed seed, so failures repeat).
inline image::Image noise_image(uint32_t w, uint32_t h, uint8_t channels, uint32_t seed = 7) {
  image::Image img = image::Image::filled(w, h, channels);
  std::mt19937 rng(seed);
  for (auto& v : img.data) v = static_cast<uint8_t>(rng());
  return img;
}

// A smooth picture (diagonal gradients, a different one per channel), which
// lossy codecs keep close to the original.
inline image::Image gradient_image(uint32_t w, uint32_t h, uint8_t channels) {
  image::Image img = image::Image::filled(w, h, channels);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint8_t c = 0; c < channels; ++c)
        img.at(x, y)[c] = static_cast<uint8_t>((x * 255 / (w > 1 ? w - 1 : 1) * (c + 1) + y * 255 / (h > 1 ? h - 1 : 1)) /
                                               (c + 2));
  return img;
}

}  // namespace lumivista::test
