// Pixel-layout conversions of Image.
#include "image_proc/image.hpp"

#include <algorithm>
#include <cmath>

namespace lumivista::image {

namespace {

// 0.2126 R + 0.7152 G + 0.0722 B on channels scaled to 0..1 in single
// precision, then back to 0..255, rounded half away from zero.
uint8_t luma(uint8_t r, uint8_t g, uint8_t b) {
  constexpr float scale = 1.0f / 255.0f;
  // Pure red gives 0.2126 here, which is 54.213 on the 0..255 scale and rounds to 54.
  float l = 0.2126f * (r * scale) + 0.7152f * (g * scale) + 0.0722f * (b * scale);
  float v = std::round(l * 255.0f);
  // Clamped before the cast, because converting a float outside the range of uint8_t is undefined.
  return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

// Calls per_pixel once for each pixel with pointers to its source and target. The callback must
// write all the output channels and read no more than the source has. The source buffer is not
// checked, so it must hold every pixel its size claims.
template <class F>
Image convert(const Image& img, uint8_t channels, F&& per_pixel) {
  Image out;
  out.width = img.width;
  out.height = img.height;
  out.channels = channels;
  out.data.resize(img.pixel_count() * channels);
  const uint8_t* s = img.data.data();
  uint8_t* d = out.data.data();
  for (size_t i = 0, n = img.pixel_count(); i < n; ++i, s += img.channels, d += channels) per_pixel(s, d);
  return out;
}

}  // namespace

Image Image::filled(uint32_t width, uint32_t height, uint8_t channels, uint8_t fill) {
  Image img;
  img.width = width;
  img.height = height;
  img.channels = channels;
  // pixel_count reads the width and height, so they are set before this line.
  img.data.assign(img.pixel_count() * channels, fill);
  return img;
}

bool Image::well_formed() const {
  // The channel test also rejects a default image, whose channel count is 0.
  return channels >= 1 && channels <= 4 && data.size() == pixel_count() * channels;
}

Image to_rgba(const Image& img) {
  switch (img.channels) {
    case 1: return convert(img, 4, [](const uint8_t* s, uint8_t* d) { d[0] = d[1] = d[2] = s[0], d[3] = 255; });
    case 2: return convert(img, 4, [](const uint8_t* s, uint8_t* d) { d[0] = d[1] = d[2] = s[0], d[3] = s[1]; });
    case 3:
      return convert(img, 4, [](const uint8_t* s, uint8_t* d) { d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = 255; });
    // Four channels are already the wanted layout, so the result is a plain copy.
    default: return img;
  }
}

Image to_rgb(const Image& img) {
  switch (img.channels) {
    case 1:
    case 2: return convert(img, 3, [](const uint8_t* s, uint8_t* d) { d[0] = d[1] = d[2] = s[0]; });
    case 4: return convert(img, 3, [](const uint8_t* s, uint8_t* d) { d[0] = s[0], d[1] = s[1], d[2] = s[2]; });
    default: return img;
  }
}

Image to_grey(const Image& img) {
  switch (img.channels) {
    // The first channel already is the grey value, so it is copied without the weighting.
    case 2: return convert(img, 1, [](const uint8_t* s, uint8_t* d) { d[0] = s[0]; });
    case 3:
    case 4: return convert(img, 1, [](const uint8_t* s, uint8_t* d) { d[0] = luma(s[0], s[1], s[2]); });
    default: return img;
  }
}

}  // namespace lumivista::image
