// The resampler: one table of weights per axis (computed once per call), then a
// vertical and a horizontal pass in whichever order costs fewer operations,
// with a float intermediate so only the final pass rounds.
#include "image_proc/resample.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <type_traits>
#include <vector>

namespace lumivista::image {

namespace {

struct Kernel {
  float support;
  float (*weight)(float);
};

float box_weight(float x) { return x >= -0.5f && x < 0.5f ? 1.0f : 0.0f; }

float triangle_weight(float x) {
  x = std::fabs(x);
  return x < 1.0f ? 1.0f - x : 0.0f;
}

float sinc(float x) {
  if (x == 0.0f) return 1.0f;
  float a = x * std::numbers::pi_v<float>;
  return std::sin(a) / a;
}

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

Weights make_weights(uint32_t src_len, uint32_t dst_len, Kernel k) {
  float ratio = static_cast<float>(src_len) / static_cast<float>(dst_len);
  float scale = std::max(ratio, 1.0f);
  float support = k.support * scale;
  Weights out;
  out.taps = static_cast<uint32_t>(std::min<double>(std::ceil(support) * 2 + 2, src_len));
  out.start.resize(dst_len);
  out.w.assign(size_t{dst_len} * out.taps, 0.0f);
  for (uint32_t o = 0; o < dst_len; ++o) {
    float centre = (static_cast<float>(o) + 0.5f) * ratio;
    int64_t left = static_cast<int64_t>(std::floor(centre - support));
    int64_t right = static_cast<int64_t>(std::ceil(centre + support));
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
      for (int64_t i = left; i < right; ++i) w[i - base] /= sum;
    }
    out.start[o] = static_cast<uint32_t>(base);
  }
  return out;
}

inline uint8_t to_u8(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<uint8_t>(v + 0.5f);
}

template <class T>
inline void store(T* d, float v) {
  if constexpr (std::is_same_v<T, uint8_t>)
    *d = to_u8(v);
  else
    *d = v;
}

// Rows of `row_len` values, `rows_in` rows in, `rows_out` rows out.
template <class In, class Out>
void vertical(const In* src, size_t row_len, const Weights& wt, uint32_t rows_out, Out* dst) {
  std::vector<float> acc(row_len);
  for (uint32_t y = 0; y < rows_out; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = &wt.w[size_t{y} * wt.taps];
    for (uint32_t t = 0; t < wt.taps; ++t) {
      float k = w[t];
      if (k == 0.0f) continue;
      const In* s = src + (size_t{wt.start[y]} + t) * row_len;
      for (size_t i = 0; i < row_len; ++i) acc[i] += k * static_cast<float>(s[i]);
    }
    Out* d = dst + size_t{y} * row_len;
    for (size_t i = 0; i < row_len; ++i) store(d + i, acc[i]);
  }
}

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
    default: return horizontal_n<4>(src, src_w, rows, wt, dst_w, dst);
  }
}

}  // namespace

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

}  // namespace lumivista::image
