// A picture as the bytes a printer driver is handed, and the small pattern
// whose printed bytes the receipt and label tests can write down by hand.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "image_proc/image.hpp"

namespace lumivista::test {

// The bytes of a file read into a string, as a driver's print takes them.
inline std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The PNG file of a picture; a picture that does not encode fails the test.
inline std::string png(const image::Image& img) {
  auto r = image::encode_png(img);
  EXPECT_TRUE(r) << r.error().full();
  return r ? *r : std::string();
}

// White with a black top row and three black columns on the left.
inline image::Image pattern(uint32_t w, uint32_t h) {
  auto img = image::Image::filled(w, h, 3, 255);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      if (y == 0 || x < 3) std::fill_n(img.at(x, y), 3, 0);
    }
  }
  return img;
}

}  // namespace lumivista::test
