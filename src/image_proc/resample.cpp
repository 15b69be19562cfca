// The resampler: one table of weights per axis (computed once per call), then a
// vertical and a horizontal pass in whichever order costs fewer operations,
// with a float intermediate so only the final pass rounds. The row scaler
// uses the same weights, rounded to 14-bit integers.
#include "image_proc/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <type_traits>
#include <vector>

namespace lumivista::image {

namespace {

// The weight function takes distances in kernel units, and support is the distance beyond which it
// gives zero. make_weights stretches both by the same factor when shrinking.
struct Kernel {
  float support;
  float (*weight)(float);
};

// The interval is half open so that a pixel on the border of two outputs counts for one of them.
// Going from 3 to 2, pixel 1 lies at +0.5 of output 0 and at -0.5 of output 1, so output 1 alone
// takes it.
float box_weight(float x) { return x >= -0.5f && x < 0.5f ? 1.0f : 0.0f; }

float triangle_weight(float x) {
  x = std::fabs(x);
  return x < 1.0f ? 1.0f - x : 0.0f;
}

float sinc(float x) {
  // The limit at zero is 1; the division below would give NaN there.
  if (x == 0.0f) return 1.0f;
  float a = x * std::numbers::pi_v<float>;
  return std::sin(a) / a;
}

// The side lobes are negative, so sums can fall below 0 or rise above 255, and whatever stores
// them as integers has to clamp.
float lanczos3_weight(float x) { return std::fabs(x) < 3.0f ? sinc(x) * sinc(x / 3.0f) : 0.0f; }

Kernel kernel_of(Filter f) {
  switch (f) {
    case Filter::Box: return {0.5f, box_weight};
    case Filter::Triangle: return {1.0f, triangle_weight};
    case Filter::Lanczos3: return {3.0f, lanczos3_weight};
  }
  return {1.0f, triangle_weight};
}

// For every output position, the first source index and `taps` weights
// (stored with a fixed stride, unused slots zero).
struct Weights {
  std::vector<uint32_t> start;
  std::vector<float> w;
  uint32_t taps = 0;
};

// Both lengths must be at least 1. Shrinking stretches the kernel by the ratio so that all source
// pixels under it contribute; enlarging leaves it at its natural width, which interpolates. From
// 1000 to 400 with the triangle, the ratio and support are 2.5, and output 0 weighs pixels 0 to 3
// as 0.7, 0.9, 0.5 and 0.1 before division by their sum, 2.2.
Weights make_weights(uint32_t src_len, uint32_t dst_len, Kernel k) {
  float ratio = static_cast<float>(src_len) / static_cast<float>(dst_len);
  float scale = std::max(ratio, 1.0f);
  float support = k.support * scale;
  Weights out;
  // Rounding both window ends outward adds less than two pixels to twice the support, so this many
  // slots hold the window. The cap at src_len keeps base below from going negative.
  out.taps = static_cast<uint32_t>(std::min<double>(std::ceil(support) * 2 + 2, src_len));
  out.start.resize(dst_len);
  out.w.assign(size_t{dst_len} * out.taps, 0.0f);
  for (uint32_t o = 0; o < dst_len; ++o) {
    // Positions are measured at pixel centres: output o covers o * ratio to (o + 1) * ratio, and
    // this is its middle. Source pixel i has its centre at i + 0.5, hence the half taken off for
    // c.
    float centre = (static_cast<float>(o) + 0.5f) * ratio;
    int64_t left = static_cast<int64_t>(std::floor(centre - support));
    int64_t right = static_cast<int64_t>(std::ceil(centre + support));
    // At the borders the window is cut, not filled with repeated edge pixels; the division by the
    // sum makes up for the lost weight. The next two lines keep at least one pixel and no more
    // than the slots can hold.
    left = std::clamp<int64_t>(left, 0, int64_t{src_len} - 1);
    right = std::clamp<int64_t>(right, left + 1, src_len);
    right = std::min<int64_t>(right, left + out.taps);
    float c = centre - 0.5f;
    // Every output reads `taps` source values, so near the far end the run
    // starts earlier and the extra leading slots keep weight zero.
    const int64_t base = std::min<int64_t>(left, int64_t{src_len} - out.taps);
    float* w = &out.w[size_t{o} * out.taps];
    float sum = 0.0f;
    for (int64_t i = left; i < right; ++i) sum += w[i - base] = k.weight((static_cast<float>(i) - c) / scale);
    if (sum == 0.0f) {
      // Cannot happen with these kernels, but a zero sum must not divide.
      std::fill(w, w + out.taps, 0.0f);
      int64_t nearest = std::clamp<int64_t>(static_cast<int64_t>(c + 0.5f), left, right - 1);
      w[nearest - base] = 1.0f;
    } else {
      // Weights that sum to one keep a flat area at its value, also where the window was cut.
      for (int64_t i = left; i < right; ++i) w[i - base] /= sum;
    }
    // start plus taps never exceeds src_len, which is why the passes read all the slots without a
    // bounds check.
    out.start[o] = static_cast<uint32_t>(base);
  }
  return out;
}

inline uint8_t to_u8(float v) {
  // Written as a negated comparison so that NaN also gives 0. Values from 255 up are caught before
  // the half is added, so the cast stays in range; 254.7 becomes 255.
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<uint8_t>(v + 0.5f);
}

template <class T>
inline void store(T* d, float v) {
  // Float output is passed on without rounding or clamping, so overshoots from the first pass can
  // still cancel in the second.
  if constexpr (std::is_same_v<T, uint8_t>)
    *d = to_u8(v);
  else
    *d = v;
}

// Rows of `row_len` values, `rows_in` rows in, `rows_out` rows out.
template <class In, class Out>
void vertical(const In* src, size_t row_len, const Weights& wt, uint32_t rows_out, Out* dst) {
  // Whole source rows are added into one accumulator row, so memory is read in row order instead
  // of down the columns.
  std::vector<float> acc(row_len);
  for (uint32_t y = 0; y < rows_out; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = &wt.w[size_t{y} * wt.taps];
    for (uint32_t t = 0; t < wt.taps; ++t) {
      float k = w[t];
      // Padding slots are common near the far end and with cut windows; skipping them saves a full
      // row of multiplications apiece.
      if (k == 0.0f) continue;
      const In* s = src + (size_t{wt.start[y]} + t) * row_len;
      for (size_t i = 0; i < row_len; ++i) acc[i] += k * static_cast<float>(s[i]);
    }
    Out* d = dst + size_t{y} * row_len;
    for (size_t i = 0; i < row_len; ++i) store(d + i, acc[i]);
  }
}

// The channel count is a template argument so that the inner loops have a fixed length.
template <unsigned C, class In, class Out>
void horizontal_n(const In* src, uint32_t src_w, uint32_t rows, const Weights& wt, uint32_t dst_w, Out* dst) {
  for (uint32_t y = 0; y < rows; ++y) {
    const In* srow = src + size_t{y} * src_w * C;
    Out* drow = dst + size_t{y} * dst_w * C;
    for (uint32_t x = 0; x < dst_w; ++x) {
      const float* w = &wt.w[size_t{x} * wt.taps];
      const In* s = srow + size_t{wt.start[x]} * C;
      float acc[C] = {};
      for (uint32_t t = 0; t < wt.taps; ++t, s += C)
        for (unsigned c = 0; c < C; ++c) acc[c] += w[t] * static_cast<float>(s[c]);
      for (unsigned c = 0; c < C; ++c) store(drow + size_t{x} * C + c, acc[c]);
    }
  }
}

template <class In, class Out>
void horizontal(const In* src, uint32_t src_w, uint32_t rows, unsigned channels, const Weights& wt, uint32_t dst_w,
                Out* dst) {
  switch (channels) {
    case 1: return horizontal_n<1>(src, src_w, rows, wt, dst_w, dst);
    case 2: return horizontal_n<2>(src, src_w, rows, wt, dst_w, dst);
    case 3: return horizontal_n<3>(src, src_w, rows, wt, dst_w, dst);
    // Four channels end here; resize has already turned away counts outside 1 to 4.
    default: return horizontal_n<4>(src, src_w, rows, wt, dst_w, dst);
  }
}

// With non-negative weights summing to 16384, samples of at most 65535 add up to at most
// 1,073,725,440. That is about half the int32 range, and the rest leaves room for the partial sums
// of kernels with negative lobes.
constexpr int kWeightBits = 14;
constexpr int32_t kWeightOne = 1 << kWeightBits;

}  // namespace

// There is no error result: an empty or malformed source, or a zero target side, gives back the
// picture as Image::filled made it. An unchanged size gives a copy of the source, whatever the
// filter.
Image resize(const Image& src, uint32_t width, uint32_t height, Filter filter) {
  Image out = Image::filled(width, height, src.channels);
  if (out.empty() || src.empty() || src.channels < 1 || src.channels > 4 || !src.well_formed()) return out;
  if (width == src.width && height == src.height) return src;

  const unsigned ch = src.channels;
  const Kernel k = kernel_of(filter);
  // An axis whose length does not change keeps its values as they are, so it needs no pass.
  const bool do_h = width != src.width;
  const bool do_v = height != src.height;
  if (do_h && !do_v) {
    horizontal(src.data.data(), src.width, src.height, ch, make_weights(src.width, width, k), width, out.data.data());
    return out;
  }
  if (do_v && !do_h) {
    vertical(src.data.data(), size_t{src.width} * ch, make_weights(src.height, height, k), height, out.data.data());
    return out;
  }

  Weights wh = make_weights(src.width, width, k);
  Weights wv = make_weights(src.height, height, k);
  // Multiplications per channel for either order, in double because the products can pass 32 bits.
  // From 1000x1000 to 500x250 with the triangle, the taps are 6 across and 10 down: vertical first
  // costs 3,250,000 and horizontal first 4,250,000. A tie goes to vertical first.
  double v_first = double(src.width) * height * wv.taps + double(width) * height * wh.taps;
  double h_first = double(width) * src.height * wh.taps + double(width) * height * wv.taps;
  if (v_first <= h_first) {
    std::vector<float> mid(size_t{src.width} * height * ch);
    vertical(src.data.data(), size_t{src.width} * ch, wv, height, mid.data());
    horizontal(mid.data(), src.width, height, ch, wh, width, out.data.data());
  } else {
    std::vector<float> mid(size_t{width} * src.height * ch);
    horizontal(src.data.data(), src.width, src.height, ch, wh, width, mid.data());
    vertical(mid.data(), size_t{width} * ch, wv, height, out.data.data());
  }
  return out;
}

// Output is 8.8 fixed point, so white is 65280 and the colour weights' fraction is not lost before
// scaling. Alpha is ignored for two and four channels.
void grey_row_fixed(const uint8_t* px, uint32_t width, uint8_t channels, uint16_t* out) {
  // 0.2126, 0.7152 and 0.0722 in 16-bit fixed point, summing to exactly 65536,
  // so white stays 255 x 256.
  constexpr uint32_t kR = 13933, kG = 46871, kB = 4732;
  switch (channels) {
    case 1:
      for (uint32_t x = 0; x < width; ++x) out[x] = static_cast<uint16_t>(px[x] << 8);
      return;
    case 2:
      for (uint32_t x = 0; x < width; ++x) out[x] = static_cast<uint16_t>(px[2 * x] << 8);
      return;
    case 3:
      // The weighted sum has 16 fraction bits; adding 128 rounds as eight of them are shifted out.
      // White gives 65280 exactly, so the cast cannot wrap.
      for (uint32_t x = 0; x < width; ++x, px += 3)
        out[x] = static_cast<uint16_t>((px[0] * kR + px[1] * kG + px[2] * kB + 128) >> 8);
      return;
    default:
      for (uint32_t x = 0; x < width; ++x, px += 4)
        out[x] = static_cast<uint16_t>((px[0] * kR + px[1] * kG + px[2] * kB + 128) >> 8);
      return;
  }
}

// The weights are worked out for the full picture and then gathered onto the reduced values, so a
// reduced decode keeps the geometry of the full one, even where the last value stands for fewer
// than fold pixels.
void RowScaler::Taps::make(uint32_t full_len, uint32_t fold, uint32_t dst_len, Filter filter) {
  Weights f = make_weights(full_len, dst_len, kernel_of(filter));
  // The full picture's weights of an output cover f.taps pixels, and so at
  // most this many values of the folded rows.
  stride = (f.taps + fold - 1) / fold + 1;
  const uint32_t src_len = (full_len + fold - 1) / fold;
  start.resize(dst_len);
  count.resize(dst_len);
  w.assign(size_t{dst_len} * stride, 0);
  std::vector<float> folded(stride);
  for (uint32_t o = 0; o < dst_len; ++o) {
    const float* fw = &f.w[size_t{o} * f.taps];
    const uint32_t base = f.start[o] / fold;
    std::fill(folded.begin(), folded.end(), 0.0f);
    // Each full pixel's weight goes to the reduced value that covers it. With fold 2, start 3 and
    // 6 taps, pixels 3 to 8 fall on values 1 to 4: base is 1 and four slots are used, which is
    // just the stride.
    for (uint32_t t = 0; t < f.taps; ++t) folded[(f.start[o] + t) / fold - base] += fw[t];
    // Only the span from the first to the last weight that is not zero is read.
    uint32_t first = 0, last = std::min(stride, src_len - base);
    while (first + 1 < last && folded[first] == 0.0f) ++first;
    while (last > first + 1 && folded[last - 1] == 0.0f) --last;
    int32_t* iw = &w[size_t{o} * stride];
    int32_t sum = 0;
    uint32_t largest = 0;
    for (uint32_t t = first; t < last; ++t) {
      int32_t v = static_cast<int32_t>(std::lround(folded[t] * kWeightOne));
      iw[t - first] = v;
      sum += v;
      // The largest weight takes the rounding remainder because it is distorted least by it. Three
      // weights of a third round to 5461 each, 16383 together, so one of them becomes 5462.
      if (std::abs(v) > std::abs(iw[largest])) largest = t - first;
    }
    // Rounding must not change the sum: a flat picture stays flat.
    iw[largest] += kWeightOne - sum;
    // The weights were stored from slot 0, so the start moves past the dropped leading zeros. The
    // trimming leaves a count of at least one.
    start[o] = base + first;
    count[o] = last - first;
  }
}

// Must run before the first push, and may be called again to reuse the buffers for another
// picture. The scaler keeps the out pointer and writes through it during push, so that memory has
// to hold dst_w * dst_h * channels bytes and stay in place until the last row.
void RowScaler::start(ImageSize full, uint32_t fold, uint32_t dst_w, uint32_t dst_h, Filter filter, uint8_t* out,
                      uint8_t channels) {
  fold = std::max<uint32_t>(fold, 1);
  channels_ = std::clamp<uint32_t>(channels, 1, 4);
  src_w_ = (full.width + fold - 1) / fold, src_h_ = (full.height + fold - 1) / fold;
  dst_w_ = dst_w, dst_h_ = dst_h, out_ = out;
  next_row_ = first_open_ = next_open_ = 0;
  across_.make(full.width, fold, dst_w, filter);
  down_.make(full.height, fold, dst_h, filter);
  const uint32_t src_h = src_h_;
  // The most output rows open at once, found by a dry run of `push`.
  ring_ = 1;
  // Opens and closes rows by the same tests as push, so the two must change together. A smaller
  // ring would let two open rows share a slot. Reducing 8 rows to 4 with the triangle needs a ring
  // of 2.
  for (uint32_t r = 0, first = 0, next = 0; r < src_h; ++r) {
    while (next < dst_h && down_.start[next] <= r) ++next;
    ring_ = std::max(ring_, next - first);
    while (first < next && down_.start[first] + down_.count[first] <= r + 1) ++first;
  }
  acc_.resize(size_t{ring_} * src_w_ * channels_);
  mid_.resize(size_t{src_w_} * channels_);
}

// Takes the source rows in order from the top, src_w_ * channels_ values apiece; rows beyond the
// source height are ignored. An output row is written as soon as its last contributing row is in,
// so the picture is complete after the final source row.
void RowScaler::push(const uint16_t* row) {
  if (next_row_ >= src_h_) return;
  const uint32_t r = next_row_;
  const size_t values = size_t{src_w_} * channels_;
  // Slots are cleared on opening, since they still hold the sums of an earlier output row or an
  // earlier picture.
  while (next_open_ < dst_h_ && down_.start[next_open_] <= r) {
    int32_t* acc = &acc_[(next_open_ % ring_) * values];
    std::fill(acc, acc + values, 0);
    ++next_open_;
  }
  for (uint32_t y = first_open_; y < next_open_; ++y) {
    uint32_t s = down_.start[y];
    // Rows are closed in order, so one whose span has ended may still wait behind an earlier row;
    // without this test its weight index would run past its span.
    if (r < s || r >= s + down_.count[y]) continue;
    const int32_t k = down_.w[size_t{y} * down_.stride + (r - s)];
    if (k == 0) continue;
    int32_t* acc = &acc_[(y % ring_) * values];
    for (size_t i = 0; i < values; ++i) acc[i] += k * static_cast<int32_t>(row[i]);
  }
  next_row_ = r + 1;
  while (first_open_ < next_open_ && down_.start[first_open_] + down_.count[first_open_] <= next_row_) {
    finish_row(first_open_++);
  }
}

namespace {

// One output row across: 8.8 values times 14-bit weights, 22 fraction bits to round away.
template <uint32_t C>
void scale_across(const RowScaler::Taps& taps, const uint16_t* mid, uint32_t dst_w, uint8_t* out) {
  for (uint32_t x = 0; x < dst_w; ++x) {
    const int32_t* w = &taps.w[size_t{x} * taps.stride];
    const uint16_t* s = &mid[size_t{taps.start[x]} * C];
    int32_t sum[C] = {};
    for (uint32_t t = 0, n = taps.count[x]; t < n; ++t, s += C)
      for (uint32_t c = 0; c < C; ++c) sum[c] += w[t] * static_cast<int32_t>(s[c]);
    // Adding 1 << 21, half a unit, rounds the shift. White is 65280 * 16384 = 255 << 22 and comes
    // out as 255. The clamp catches overshoots from negative weights.
    for (uint32_t c = 0; c < C; ++c) out[size_t{x} * C + c] = static_cast<uint8_t>(std::clamp((sum[c] + (1 << 21)) >> 22, 0, 255));
  }
}

}  // namespace

void RowScaler::finish_row(uint32_t y) {
  const size_t values = size_t{src_w_} * channels_;
  const int32_t* acc = &acc_[(y % ring_) * values];
  // Dropping the 14 weight bits leaves 8.8 values, so the eight-bit rounding waits for the pass
  // across. Without the clamp, a negative or oversized sum would wrap in 16 bits.
  for (size_t i = 0; i < values; ++i)
    mid_[i] = static_cast<uint16_t>(std::clamp((acc[i] + (kWeightOne >> 1)) >> kWeightBits, 0, 65535));
  uint8_t* out = out_ + size_t{y} * dst_w_ * channels_;
  switch (channels_) {
    case 1: return scale_across<1>(across_, mid_.data(), dst_w_, out);
    case 2: return scale_across<2>(across_, mid_.data(), dst_w_, out);
    case 3: return scale_across<3>(across_, mid_.data(), dst_w_, out);
    default: return scale_across<4>(across_, mid_.data(), dst_w_, out);
  }
}

namespace {

// Decoded rows into RGBA of the size asked for: through the row scaler, or
// copied across when the decoded size is that size already.
class RgbaSink : public RowSink {
 public:
  // Only a reference to the function is kept, so the caller's object must outlive the sink.
  explicit RgbaSink(const std::function<ImageSize(ImageSize)>& size_for) : size_for_(size_for) {}

  std::optional<ImageSize> at_least(const PictureHeader& header) override {
    want_ = size_for_(header.size);
    // A zero side in the answer means the picture's own size. No reduced decode is requested
    // unless at least one wanted side is smaller than the picture.
    if (want_.width == 0 || want_.height == 0) want_ = header.size;
    if (want_.width >= header.size.width && want_.height >= header.size.height) return std::nullopt;
    return want_;
  }

  Status begin(uint32_t width, uint32_t height, uint8_t channels) override {
    // Relies on want_ from at_least. The product is taken in 64 bits, as 65536x65536 would wrap to
    // 0 in 32, and is tested before the output is allocated.
    if (uint64_t{want_.width} * want_.height > kMaxDecodedPixels)
      return fail("scaled size {}x{} exceeds the limit of {} pixels", want_.width, want_.height, kMaxDecodedPixels);
    width_ = width, channels_ = channels;
    out = Image::filled(want_.width, want_.height, 4);
    // Compared with the decoded size, not the header's, so a reduced decode that lands on the
    // wanted size also skips the scaler.
    direct_ = width == want_.width && height == want_.height;
    row_.resize(size_t{width} * channels);
    if (!direct_) {
      wide_.resize(size_t{width} * 4);
      // The fold is 1 because the decoded rows are treated as the full picture here. The scaler
      // writes straight into out, which must not be resized or moved until the last row.
      scaler_.start({width, height}, 1, want_.width, want_.height, Filter::Box, out.data.data(), 4);
    }
    return ok();
  }
  // RGBA rows of the right size are decoded in place. Otherwise one buffer serves all rows, so
  // row_done has to use it up before the next is decoded.
  uint8_t* row(uint32_t y) override { return direct_ && channels_ == 4 ? out.at(0, y) : row_.data(); }
  void row_done(uint32_t y) override {
    if (direct_) {
      if (channels_ != 4) to_rgba_row(row_.data(), out.at(0, y));
      return;
    }
    // RGBA in 8.8 fixed point, the scaler's precision.
    const uint8_t* s = row_.data();
    uint16_t* d = wide_.data();
    // Alpha is scaled as a channel of its own, and the colours are not multiplied by it.
    for (uint32_t x = 0; x < width_; ++x, s += channels_, d += 4) {
      uint8_t px[4];
      to_rgba_pixel(s, px);
      for (int c = 0; c < 4; ++c) d[c] = static_cast<uint16_t>(px[c] << 8);
    }
    scaler_.push(wide_.data());
  }

  Image out;

 private:
  // Grey is copied to the three colours, and sources without alpha become opaque.
  void to_rgba_pixel(const uint8_t* s, uint8_t* d) const {
    switch (channels_) {
      case 1: d[0] = d[1] = d[2] = s[0], d[3] = 255; return;
      case 2: d[0] = d[1] = d[2] = s[0], d[3] = s[1]; return;
      case 3: d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = 255; return;
      default: d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = s[3]; return;
    }
  }
  void to_rgba_row(const uint8_t* s, uint8_t* d) const {
    for (uint32_t x = 0; x < width_; ++x, s += channels_, d += 4) to_rgba_pixel(s, d);
  }

  const std::function<ImageSize(ImageSize)>& size_for_;
  ImageSize want_;
  uint32_t width_ = 0;
  uint8_t channels_ = 0;
  bool direct_ = false;
  std::vector<uint8_t> row_;
  std::vector<uint16_t> wide_;
  RowScaler scaler_;
};

}  // namespace

// size_for receives the size from the header and returns the one wanted. A decoding error, or a
// wanted size above the pixel limit, comes back as the failure.
Result<Image> decode_rgba_scaled(std::span<const uint8_t> bytes, const std::function<ImageSize(ImageSize)>& size_for) {
  RgbaSink sink(size_for);
  if (auto size = decode_rows(bytes, sink); !size) return fail(size.error());
  return std::move(sink.out);
}

}  // namespace lumivista::image
