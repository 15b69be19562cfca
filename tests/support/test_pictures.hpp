// Generated pictures of the three kinds a receipt printer is handed: a
// camera-like photo, a picture of fine texture and a page of text. Each
// shows the same scene at every size, so a figure taken at 12 and at 48
// megapixels compares like with like. The benchmarks and the image tests
// share them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "image_proc/image.hpp"

namespace lumivista::test {

// Smooth colour gradients, soft round shapes and a little sensor noise,
// about what a real photo gives the JPEG coder, so its size and decode time
// are realistic.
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

namespace detail {

inline uint32_t lattice_hash(uint32_t x, uint32_t y, uint32_t seed) {
  uint32_t h = x * 0x8da6b343u ^ y * 0xd8163841u ^ seed * 0xcb1ab31fu;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  return h ^ (h >> 15);
}

// Value noise in -1..1 with lattice points `cell` pixels apart, smoothly interpolated.
inline void add_value_noise(std::vector<float>& out, uint32_t width, uint32_t height, float cell, float amplitude,
                            uint32_t seed) {
  for (uint32_t y = 0; y < height; ++y) {
    float fy = float(y) / cell;
    auto iy = uint32_t(fy);
    float ty = fy - float(iy);
    ty = ty * ty * (3 - 2 * ty);
    for (uint32_t x = 0; x < width; ++x) {
      float fx = float(x) / cell;
      auto ix = uint32_t(fx);
      float tx = fx - float(ix);
      tx = tx * tx * (3 - 2 * tx);
      auto v = [&](uint32_t a, uint32_t b) { return float(lattice_hash(a, b, seed) >> 8) / 8388608.0f - 1.0f; };
      float top = v(ix, iy) + (v(ix + 1, iy) - v(ix, iy)) * tx;
      float bottom = v(ix, iy + 1) + (v(ix + 1, iy + 1) - v(ix, iy + 1)) * tx;
      out[size_t{y} * width + x] += amplitude * (top + (bottom - top) * ty);
    }
  }
}

}  // namespace detail

// Gravel, grass or a knitted cloth: noise of every grain from a twentieth of
// the width down to two pixels, each grain three quarters as strong as the
// next coarser one (a camera's lens softens the finest), in earthy colours.
inline image::Image fine_texture(uint32_t width, uint32_t height) {
  std::vector<float> grain(size_t{width} * height, 0.0f), tint(size_t{width} * height, 0.0f);
  float amplitude = 1.0f;
  uint32_t seed = 1;
  for (float cell = float(width) / 20; cell >= 2.0f; cell /= 2, amplitude *= 0.75f)
    detail::add_value_noise(grain, width, height, cell, amplitude, seed++);
  detail::add_value_noise(tint, width, height, float(width) / 6, 1.0f, 99);
  float peak = 0.0f;
  for (float v : grain) peak = std::max(peak, std::fabs(v));
  image::Image img = image::Image::filled(width, height, 3);
  for (size_t i = 0; i < grain.size(); ++i) {
    float g = 128 + 120 * grain[i] / peak, t = tint[i];
    uint8_t* p = img.data.data() + i * 3;
    p[0] = uint8_t(std::clamp(g * (1.0f + 0.25f * t), 0.0f, 255.0f));
    p[1] = uint8_t(std::clamp(g * (0.9f + 0.1f * t), 0.0f, 255.0f));
    p[2] = uint8_t(std::clamp(g * (0.7f - 0.2f * t), 0.0f, 255.0f));
  }
  return img;
}

// Black lines of 5 x 7 dot-matrix glyphs on white paper, each glyph dot a
// square `dot` pixels wide, with a heading twice as large. Without a dot
// size, a 320th of the width: the page holds the same text at every size,
// in letters about a dozen dots high on a 576-dot receipt.
inline image::Image text_page(uint32_t width, uint32_t height, uint32_t dot = 0) {
  image::Image img = image::Image::filled(width, height, 3, 255);
  if (dot == 0) dot = std::max<uint32_t>(1, width / 320);
  uint32_t state = 3;
  auto next = [&state] { return state = state * 1664525u + 1013904223u; };
  auto line = [&](uint32_t top, uint32_t d) {
    for (uint32_t left = 4 * dot; left + 5 * d + 4 * dot < width; left += 6 * d) {
      uint64_t glyph = (uint64_t{next()} << 32) | next();
      if ((glyph & 15) == 0) continue;  // a space between words
      for (uint32_t gy = 0; gy < 7; ++gy)
        for (uint32_t gx = 0; gx < 5; ++gx) {
          if (!((glyph >> (4 + gy * 5 + gx)) & 1)) continue;
          for (uint32_t py = 0; py < d; ++py)
            std::fill_n(img.at(left + gx * d, top + gy * d + py), size_t{d} * 3, uint8_t{0});
        }
    }
  };
  uint32_t top = 4 * dot;
  if (top + 14 * dot < height) line(top, 2 * dot), top += 18 * dot;
  for (; top + 7 * dot + 4 * dot < height; top += 11 * dot) line(top, dot);
  return img;
}

}  // namespace lumivista::test
