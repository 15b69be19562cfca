/*
 * Turns a grey image into the bytes of an ESC/POS picture and notes, while appending, where each
 * command begins and ends. The raster builder makes one command holding the whole picture; the
 * bit-image builder makes a run of short ones, 24 rows to a band. The spans lie end to end over
 * the buffer, and owed_within relies on that to tell what a cut-short picture still lacks.
 */
#include "printer/serial_picture.hpp"

#include <algorithm>

#include "image_proc/pipeline.hpp"

namespace lumivista {

namespace {

// One byte per pixel, 1 for a dark dot.
std::vector<uint8_t> dark_dots(const image::Image& img) {
  // Declared outside the conditional so that the reference below stays valid; a one-channel image
  // is used without a copy.
  image::Image converted;
  const image::Image& grey = img.channels == 1 ? img : (converted = image::to_grey(img));
  std::vector<uint8_t> dots(grey.data.size());
  std::transform(grey.data.begin(), grey.data.end(), dots.begin(),
                 [](uint8_t v) { return static_cast<uint8_t>(v < 128); });
  return dots;
}

// Low byte first: 576 goes out as 0x40, 0x02. Callers keep `v` within 65535, since a larger value
// would lose its high bits.
void push16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v % 256));
  out.push_back(static_cast<uint8_t>(v / 256));
}

// Appends `bytes` as one command of the picture.
void append_command(EscPosPicture& picture, std::initializer_list<uint8_t> bytes) {
  const size_t begin = picture.bytes.size();
  picture.bytes.insert(picture.bytes.end(), bytes);
  picture.shape.commands.push_back({begin, picture.bytes.size(), false});
}

}  // namespace

Result<EscPosPicture> escpos_raster(const image::Image& grey) {
  const uint32_t w = grey.width, h = grey.height;
  if (w > kMaxPictureDots) return fail("래스터 이미지 폭 {}px 이 ESC/POS 헤더 한도를 넘음", w);
  if (h > kMaxPictureDots) return fail("래스터 이미지 높이 {}px 이 ESC/POS 헤더 한도 65535 를 넘음", h);
  const uint32_t row_bytes = (w + 7) / 8;
  EscPosPicture picture;
  auto& out = picture.bytes;
  out.reserve(8 + size_t{row_bytes} * h);
  out.insert(out.end(), {0x1D, 0x76, 0x30, 0x00});
  push16(out, row_bytes);
  push16(out, h);
  const size_t start = out.size();
  out.resize(start + size_t{row_bytes} * h);
  pack_dark_dots(grey, out.data() + start);
  picture.shape = BufferShape::one_command(out.size());
  return picture;
}

Result<EscPosPicture> escpos_bit_image(const image::Image& grey) {
  const uint32_t w = grey.width, h = grey.height;
  // Only the width is limited, because no band header carries the height.
  if (w > kMaxPictureDots) return fail("비트 이미지 폭 {}px 이 ESC/POS 헤더 한도 65535 를 넘음", w);
  const auto dots = dark_dots(grey);
  // Rounded up: 50 rows make 3 bands, and the `y < h` test leaves the last band's missing 22 rows
  // white.
  const uint32_t bands = (h + 23) / 24;
  EscPosPicture picture;
  auto& out = picture.bytes;
  out.reserve(5 + size_t{bands} * (3 * size_t{w} + 6));
  picture.shape.commands.reserve(2 + 2 * size_t{bands});
  append_command(picture, {0x1B, 0x33, 0x18});
  for (uint32_t b = 0; b < bands; ++b) {
    const size_t begin = out.size();
    out.insert(out.end(), {0x1B, 0x2A, 0x21});
    push16(out, w);
    for (uint32_t x = 0; x < w; ++x) {
      for (uint32_t k = 0; k < 3; ++k) {
        uint8_t byte = 0;
        for (uint32_t bit = 0; bit < 8; ++bit) {
          // Top dot in the highest bit: band 1, byte 2, bit 3 is row 43, mask 0x10.
          uint32_t y = 24 * b + 8 * k + bit;
          if (y < h && dots[size_t{y} * w + x]) byte |= static_cast<uint8_t>(0x80u >> bit);
        }
        out.push_back(byte);
      }
    }
    // The LF gets its own span, so a cut between the two still shows the band as waiting for it.
    picture.shape.commands.push_back({begin, out.size(), true});
    append_command(picture, {0x0A});
  }
  append_command(picture, {0x1B, 0x32});
  return picture;
}

}  // namespace lumivista
