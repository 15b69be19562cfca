/*
 * Builds the picture in memory and encodes it, throwing when the encoder fails.
 */
#include "support/small_photo.hpp"

#include <stdexcept>

#include "image_proc/image.hpp"

namespace lumivista::test {

std::string small_photo_png(uint32_t width, uint32_t height) {
  auto img = image::Image::filled(width, height, 3, 0);
  // Steps of five over three-byte pixels shift the channel: bytes 0, 5 and 10 are red, blue and
  // green.
  for (size_t i = 0; i < img.data.size(); i += 5) img.data[i] = 255;
  auto png = image::encode_png(img);
  if (!png) throw std::runtime_error(png.error().full());
  return *png;
}

}  // namespace lumivista::test
