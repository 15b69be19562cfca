// How close a receipt's grey picture (before black and white) comes to the
// best the photo allows: PSNR and SSIM against the full-size decode turned
// grey and scaled to the print's size with the three-lobe Lanczos filter.
// The benchmarks print these figures; the image tests hold them to a floor.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "image_proc/image.hpp"
#include "image_proc/resample.hpp"

namespace lumivista::test {

struct GreyQuality {
  double psnr = 0;  // dB; infinity for equal pictures
  double ssim = 0;  // 1 for equal pictures
};

// The reference: full-size decode, grey by 0.2126 R + 0.7152 G + 0.0722 B,
// Lanczos-3 to `dots` wide and the height the pipeline gives.
inline std::optional<image::Image> reference_grey(std::span<const uint8_t> file, uint32_t dots) {
  auto img = image::decode(file);
  if (!img) return std::nullopt;
  image::Image grey = image::to_grey(*img);
  auto ht = static_cast<uint32_t>(float(grey.height) / float(grey.width) * float(dots));
  return image::resize(grey, dots, ht, image::Filter::Lanczos3);
}

// SSIM as Wang et al. define it: 11 x 11 Gaussian windows of sigma 1.5,
// K1 = 0.01, K2 = 0.03 for 8-bit values, averaged over the picture (windows
// cut at the borders). Both pictures one channel of the same size.
inline GreyQuality grey_quality(const image::Image& got, const image::Image& want) {
  GreyQuality q;
  if (got.width != want.width || got.height != want.height || got.channels != 1 || want.channels != 1 ||
      got.empty())
    return q;
  const size_t w = got.width, h = got.height, n = w * h;
  double se = 0;
  for (size_t i = 0; i < n; ++i) {
    double d = double(got.data[i]) - double(want.data[i]);
    se += d * d;
  }
  q.psnr = se == 0 ? std::numeric_limits<double>::infinity() : 10 * std::log10(255.0 * 255.0 * double(n) / se);

  std::array<double, 11> k{};
  double ksum = 0;
  for (int t = 0; t < 11; ++t) ksum += k[t] = std::exp(-double((t - 5) * (t - 5)) / (2 * 1.5 * 1.5));
  for (double& v : k) v /= ksum;
  // Gaussian-weighted local means of a, b, a², b² and ab, one separable pass each way.
  auto blur = [&](auto value) {
    std::vector<double> across(n), out(n);
    for (size_t y = 0; y < h; ++y)
      for (size_t x = 0; x < w; ++x) {
        double s = 0, ws = 0;
        for (int t = 0; t < 11; ++t) {
          ptrdiff_t xx = ptrdiff_t(x) + t - 5;
          if (xx < 0 || xx >= ptrdiff_t(w)) continue;
          s += k[t] * value(y * w + size_t(xx)), ws += k[t];
        }
        across[y * w + x] = s / ws;
      }
    for (size_t y = 0; y < h; ++y)
      for (size_t x = 0; x < w; ++x) {
        double s = 0, ws = 0;
        for (int t = 0; t < 11; ++t) {
          ptrdiff_t yy = ptrdiff_t(y) + t - 5;
          if (yy < 0 || yy >= ptrdiff_t(h)) continue;
          s += k[t] * across[size_t(yy) * w + x], ws += k[t];
        }
        out[y * w + x] = s / ws;
      }
    return out;
  };
  auto a = [&](size_t i) { return double(got.data[i]); };
  auto b = [&](size_t i) { return double(want.data[i]); };
  auto ma = blur(a), mb = blur(b);
  auto aa = blur([&](size_t i) { return a(i) * a(i); });
  auto bb = blur([&](size_t i) { return b(i) * b(i); });
  auto ab = blur([&](size_t i) { return a(i) * b(i); });
  const double c1 = (0.01 * 255) * (0.01 * 255), c2 = (0.03 * 255) * (0.03 * 255);
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    double va = aa[i] - ma[i] * ma[i], vb = bb[i] - mb[i] * mb[i], cov = ab[i] - ma[i] * mb[i];
    sum += ((2 * ma[i] * mb[i] + c1) * (2 * cov + c2)) / ((ma[i] * ma[i] + mb[i] * mb[i] + c1) * (va + vb + c2));
  }
  q.ssim = sum / double(n);
  return q;
}

}  // namespace lumivista::test
