// The decoded image every part of the system passes around (8 bits per channel,
// rows top to bottom, channels interleaved), its conversions and its codecs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace lumivista::image {

struct Image {
  uint32_t width = 0, height = 0;
  uint8_t channels = 0;  // 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA
  std::vector<uint8_t> data;

  // An image of the given size with every byte set to `fill`.
  static Image filled(uint32_t width, uint32_t height, uint8_t channels, uint8_t fill = 0);

  size_t pixel_count() const { return size_t{width} * height; }
  bool empty() const { return width == 0 || height == 0; }
  // True when the channel count is 1 to 4 and `data` holds exactly width x height pixels.
  bool well_formed() const;

  // The first channel of pixel (x, y); the others follow it.
  uint8_t* at(uint32_t x, uint32_t y) { return data.data() + (size_t{y} * width + x) * channels; }
  const uint8_t* at(uint32_t x, uint32_t y) const {
    return data.data() + (size_t{y} * width + x) * channels;
  }

  bool operator==(const Image&) const = default;
};

// Conversions: grey is copied into R, G and B, a missing alpha becomes 255, and
// colour becomes grey as 0.2126 R + 0.7152 G + 0.0722 B (alpha ignored).
Image to_rgba(const Image& img);
Image to_rgb(const Image& img);
Image to_grey(const Image& img);

// Largest decoded image accepted, in pixels. Checked against the file's header
// before any pixel buffer is allocated, so a crafted file cannot exhaust memory.
inline constexpr uint64_t kMaxDecodedPixels = 100'000'000;
// Largest picture file read whole to be shown or printed (a photo, a QR
// image, a help or splash image, a print job's image).
inline constexpr uint64_t kMaxPictureFileBytes = uint64_t{512} << 20;

// Decodes PNG, JPEG, WebP, BMP or GIF, the format recognised from the content.
// 16-bit channels are reduced to 8 bits; a GIF gives its first frame.
Result<Image> decode(std::span<const uint8_t> bytes);
inline Result<Image> decode(std::string_view bytes) {
  return decode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Decodes the bytes as one given format, for a caller that goes by a file's
// name rather than its content: bytes of another format are an error.
enum class FileFormat { Png, Jpeg, Webp };
Result<Image> decode_as(FileFormat format, std::span<const uint8_t> bytes);

struct ImageSize {
  uint32_t width = 0, height = 0;
  bool operator==(const ImageSize&) const = default;
};

// What a picture's header tells before any pixel is decoded.
struct PictureHeader {
  ImageSize size;
  // A JPEG that keeps its colour at a lower resolution than its brightness,
  // as cameras and phones save photos. Scanners, screen captures and
  // drawing programs save text and line art in grey or with colour at full
  // resolution; other formats have no such layout.
  bool colour_subsampled = false;
};

// Receives a decoded picture row by row, top to bottom.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // The header, once, before anything else: the smallest size the sink
  // needs. A JPEG is then decoded at the smallest DCT scale 1/2, 1/4 or 1/8
  // that keeps it at least that large; none, and every other format, at full size.
  virtual std::optional<ImageSize> at_least(const PictureHeader&) { return std::nullopt; }
  // The decoded size and channel count (1 to 4), once, before the first row;
  // a failure ends the decode with that error.
  virtual Status begin(uint32_t width, uint32_t height, uint8_t channels) = 0;
  // The sink's buffer of the whole picture (rows back to back), when it keeps
  // one: a decoder that needs the whole picture at once decodes into it. Null otherwise.
  virtual uint8_t* whole() { return nullptr; }
  // Where the decoder writes row `y`; rows are asked for in order.
  virtual uint8_t* row(uint32_t y) = 0;
  // Row `y` is complete (also when it was written into `whole()`).
  virtual void row_done(uint32_t y) = 0;
};

// Decodes as `decode` does, handing the rows to `sink` (so a picture need
// never be held whole), and gives the picture's size from its header.
Result<ImageSize> decode_rows(std::span<const uint8_t> bytes, RowSink& sink);

// Encoders. JPEG stores no alpha: an alpha channel is dropped; quality is limited to 1..100.
Result<std::string> encode_png(const Image& img);
Result<std::string> encode_jpeg(const Image& img, int quality);

}  // namespace lumivista::image
