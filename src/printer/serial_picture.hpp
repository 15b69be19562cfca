// The ESC/POS picture commands the serial driver sends, built with the layout
// the printer reads them by: where each command of the buffer begins and
// ends. What a picture cut short still owes is told from that same layout,
// never worked out a second time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/error.hpp"
#include "image_proc/image.hpp"

namespace lumivista {

// One command of a buffer: its bytes [begin, end), and whether it is a
// bit-image band, whose dots wait in the printer's line until the LF after it.
struct CommandSpan {
  size_t begin = 0, end = 0;
  bool band = false;
  bool operator==(const CommandSpan&) const = default;
};

// How the printer reads a buffer the driver sends: the commands it is made
// of, end to end; or blank bytes that end a command begun before them.
struct BufferShape {
  std::vector<CommandSpan> commands;
  bool blank = false;

  static BufferShape one_command(size_t size) { return {{{0, size, false}}, false}; }
  static BufferShape blank_bytes() { return {{}, true}; }
};

// A picture's bytes and its shape.
struct EscPosPicture {
  std::vector<uint8_t> bytes;
  BufferShape shape;
};

// The widest picture and the tallest raster the commands' 16-bit fields hold.
inline constexpr uint32_t kMaxPictureDots = 0xFFFF;
// The longest commands the builders below make: a raster picture of 8,192
// bytes a row 65,535 rows high, and a bit-image band 65,535 columns wide.
// Nothing the printer can still be owed is longer.
inline constexpr uint64_t kLongestRasterCommand = 8 + uint64_t{(kMaxPictureDots + 7) / 8} * kMaxPictureDots;
inline constexpr uint64_t kLongestBandCommand = 5 + uint64_t{3} * kMaxPictureDots;

// The per-copy picture commands for a grey image (a dot is black below 128).
// Each fails for a picture wider than kMaxPictureDots; the raster, one
// command, also for one taller.
// Raster: GS v 0 with its header and the rows.
Result<EscPosPicture> escpos_raster(const image::Image& grey);
// Bit image: ESC 3, one ESC * band per 24 rows with its LF, then ESC 2.
Result<EscPosPicture> escpos_bit_image(const image::Image& grey);

}  // namespace lumivista
