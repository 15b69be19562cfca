// Separable resampling to an exact output size.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "image_proc/image.hpp"

namespace lumivista::image {

enum class Filter {
  Box,       // area average when shrinking, nearest pixel when enlarging
  Triangle,  // linear
  Lanczos3,  // three-lobe Lanczos
};

// Scales `src` to exactly `width` x `height`, keeping its channel layout.
// Filters widen with the scale when shrinking so every source pixel counts;
// at the borders the kernel is cut to the image and its weights renormalised.
// An empty source gives an all-zero image of the requested size.
Image resize(const Image& src, uint32_t width, uint32_t height, Filter filter);

// Grey in 8.8 fixed point (value x 256), the precision the row scaler takes:
// grey copied, colour weighted 0.2126 R + 0.7152 G + 0.0722 B, alpha ignored.
void grey_row_fixed(const uint8_t* px, uint32_t width, uint8_t channels, uint16_t* out);

// The resampler of `resize` in integer arithmetic, fed one source row at a
// time, so no picture of the source's size is ever held: each row is added
// into the accumulators of the output rows it weighs in, and an output row is
// scaled across and rounded once its last source row is in. Rows hold 1 to 4
// interleaved channels. Its buffers stay allocated from one picture to the next.
class RowScaler {
 public:
  // Starts a picture of size `full` going to `dst_w` x `dst_h`, written to
  // `out` (dst_w x dst_h x channels bytes), which must stay valid until the
  // last row. Its rows may come `fold` times smaller (a JPEG decoded at
  // 1/fold, sizes rounded up): each value then weighs what the full
  // picture's pixels it stands for would have weighed together, so the
  // result stays that of the full picture as closely as the smaller one allows.
  void start(ImageSize full, uint32_t fold, uint32_t dst_w, uint32_t dst_h, Filter filter, uint8_t* out,
             uint8_t channels = 1);
  // The next source row: full.width / fold (rounded up) pixels of 8.8
  // fixed-point values (value x 256), channels interleaved.
  void push(const uint16_t* row);
  // True once every source row has been pushed (and so every output row written).
  bool done() const { return next_row_ == src_h_; }

  // Integer weights of one axis: per output position its first source index,
  // the count of source values it reads and their weights, summing to 1 << 14.
  struct Taps {
    std::vector<uint32_t> start, count;
    std::vector<int32_t> w;  // `stride` slots per output position
    uint32_t stride = 0;
    void make(uint32_t full_len, uint32_t fold, uint32_t dst_len, Filter filter);
  };

 private:
  void finish_row(uint32_t y);

  uint32_t src_w_ = 0, src_h_ = 0, dst_w_ = 0, dst_h_ = 0, channels_ = 1;
  uint8_t* out_ = nullptr;
  Taps across_, down_;
  // Accumulators of the output rows being built, a ring of `ring_` rows of src_w x channels values.
  std::vector<int32_t> acc_;
  std::vector<uint16_t> mid_;
  uint32_t ring_ = 0, next_row_ = 0, first_open_ = 0, next_open_ = 0;
};

// Decodes as `decode` does, straight into 8-bit RGBA of the size `size_for`
// gives for the picture's own size, box-filtered while the rows come in (a
// JPEG first reduced by the DCT as far as that size allows), so the picture
// is never held at the size it was decoded at. A size with a zero side keeps
// the picture's own.
Result<Image> decode_rgba_scaled(std::span<const uint8_t> bytes, const std::function<ImageSize(ImageSize)>& size_for);

}  // namespace lumivista::image
