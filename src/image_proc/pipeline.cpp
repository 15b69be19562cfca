// The print-image pipeline: resize, RGBA, optional tone and edge stages, grey,
// then Atkinson dithering or a mean-based adaptive threshold.
#include "image_proc/pipeline.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "common/log.hpp"
#include "image_proc/resample.hpp"

namespace lumivista {

namespace {

constexpr std::string_view kTarget = "lumivista::image_proc";

using image::Image;

// Float to integer as the pipeline's arithmetic defines it: truncated toward
// zero, NaN and negatives giving 0, values above the range the largest value.
uint32_t to_u32(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

uint8_t to_u8(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<uint8_t>(v);
}

Status check_size(uint32_t w, uint32_t h) {
  if (uint64_t{w} * h > image::kMaxDecodedPixels)
    return fail("이미지 처리 실패: 결과 크기 {}x{} 가 한도 {} 픽셀을 넘음", w, h, image::kMaxDecodedPixels);
  return ok();
}

Result<Image> resize_stage(const Image& img, uint32_t t, uint32_t ht, const ThermalImageParams& p) {
  const uint32_t w = img.width, h = img.height;
  if (!p.use_high_quality_resize) {
    log::debug(kTarget, "기본 리사이즈: bilinear");
    return image::resize(img, t, ht, image::Filter::Triangle);
  }
  if (!p.use_supersampling) {
    log::debug(kTarget, "Lanczos 리사이즈: {}x{} → {}x{}", w, h, t, ht);
    if (t == w && ht == h) return img;
    // Fitted inside t x ht; since ht was truncated this is usually a little narrower than t.
    double ratio = std::min(double(t) / double(w), double(ht) / double(h));
    auto side = [ratio](uint32_t n) { return std::max<uint32_t>(1, static_cast<uint32_t>(std::round(n * ratio))); };
    return image::resize(img, side(w), side(h), image::Filter::Lanczos3);
  }
  uint32_t ts = to_u32(static_cast<float>(t) * p.supersample_factor);
  uint32_t hs = to_u32(static_cast<float>(ht) * p.supersample_factor);
  log::debug(kTarget, "슈퍼샘플링: {}x{} → {}x{} → {}x{}", w, h, ts, hs, t, ht);
  if (ts == 0 || hs == 0)
    return fail("이미지 처리 실패: 슈퍼샘플링 크기가 0 (배율 {})", p.supersample_factor);
  if (auto s = check_size(ts, hs); !s) return fail(s.error());
  Image big = image::resize(img, ts, hs, image::Filter::Triangle);
  return image::resize(big, t, ht, image::Filter::Lanczos3);
}

Image tone_stage(const Image& rgba, float gamma, float contrast) {
  log::debug(kTarget, "열전사 최적화: 감마={}, 대비={}", gamma, contrast);
  std::array<uint8_t, 256> g{}, c{}, lut{};
  const float exponent = 1.0f / gamma;
  for (int i = 0; i < 256; ++i) {
    g[i] = to_u8(std::round(std::clamp(255.0f * std::pow(static_cast<float>(i) / 255.0f, exponent), 0.0f, 255.0f)));
    float v = ((static_cast<float>(i) - 128.0f) * (1.0f / 128.0f) * contrast) * 128.0f + 128.0f;
    c[i] = to_u8(std::round(std::clamp(v, 0.0f, 255.0f)));
  }
  for (int i = 0; i < 256; ++i) lut[i] = c[g[i]];
  Image out = rgba;
  for (size_t i = 0; i < out.data.size(); i += 4)
    for (size_t k = 0; k < 3; ++k) out.data[i + k] = lut[out.data[i + k]];
  return out;
}

// Unsharp masking of the luminance with a 9-tap Gaussian (sigma 1.5), edges repeated.
Image edge_stage(const Image& rgba, float strength) {
  log::debug(kTarget, "엣지 강화: strength={}", strength);
  const size_t w = rgba.width, h = rgba.height;
  std::vector<float> lum(w * h), a(w * h);
  for (size_t i = 0; i < w * h; ++i) {
    const uint8_t* p = &rgba.data[i * 4];
    lum[i] = 0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2];
  }
  std::array<float, 9> k{};
  float sum = 0.0f;
  for (int t = 0; t < 9; ++t) sum += k[t] = std::exp(-static_cast<float>((t - 4) * (t - 4)) / 4.5f);
  for (float& v : k) v /= sum;
  auto clamp_index = [](ptrdiff_t i, size_t n) { return static_cast<size_t>(std::clamp<ptrdiff_t>(i, 0, ptrdiff_t(n) - 1)); };
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      float acc = 0.0f;
      for (int t = 0; t < 9; ++t) acc += lum[y * w + clamp_index(ptrdiff_t(x) - 4 + t, w)] * k[t];
      a[y * w + x] = acc;
    }
  Image out = Image::filled(rgba.width, rgba.height, 1);
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      float blur = 0.0f;
      for (int t = 0; t < 9; ++t) blur += a[clamp_index(ptrdiff_t(y) - 4 + t, h) * w + x] * k[t];
      float l = lum[y * w + x];
      out.data[y * w + x] = to_u8(std::clamp((l - blur) * strength + l, 0.0f, 255.0f));
    }
  return out;
}

// Atkinson error diffusion: six eighths of the error go to six neighbours.
Image dither_stage(const Image& grey, uint8_t threshold) {
  log::debug(kTarget, "Atkinson 디더링: threshold={}", threshold);
  const ptrdiff_t w = grey.width, h = grey.height;
  std::vector<int32_t> e(grey.data.begin(), grey.data.end());
  auto spread = [&](ptrdiff_t x, ptrdiff_t y, int32_t q) {
    if (x >= 0 && x < w && y < h) e[size_t(y * w + x)] += q;
  };
  for (ptrdiff_t y = 0; y < h; ++y)
    for (ptrdiff_t x = 0; x < w; ++x) {
      int32_t& cell = e[size_t(y * w + x)];
      int32_t old = cell;
      int32_t now = old < threshold ? 0 : 255;
      cell = now;
      int32_t q = (old - now) / 8;
      spread(x + 1, y, q);
      spread(x + 2, y, q);
      spread(x - 1, y + 1, q);
      spread(x, y + 1, q);
      spread(x + 1, y + 1, q);
      spread(x, y + 2, q);
    }
  Image out = Image::filled(grey.width, grey.height, 1);
  for (size_t i = 0; i < e.size(); ++i) out.data[i] = static_cast<uint8_t>(std::clamp(e[i], 0, 255));
  return out;
}

// Each pixel against nine tenths of the mean of its (2r+1)^2 window, r = min(W, H) / 16,
// with the window sums read from an integral image.
Image adaptive_stage(const Image& grey, uint8_t threshold) {
  log::debug(kTarget, "적응형 임계값: global_threshold={}", threshold);
  const size_t w = grey.width, h = grey.height;
  const size_t r = std::min(w, h) / 16;
  const size_t stride = w + 1;
  std::vector<uint64_t> integral(stride * (h + 1), 0);
  for (size_t y = 0; y < h; ++y) {
    uint64_t row = 0;
    for (size_t x = 0; x < w; ++x) {
      row += grey.data[y * w + x];
      integral[(y + 1) * stride + x + 1] = integral[y * stride + x + 1] + row;
    }
  }
  Image out = Image::filled(grey.width, grey.height, 1);
  for (size_t y = 0; y < h; ++y) {
    size_t y0 = y >= r ? y - r : 0, y1 = std::min(y + r, h - 1);
    for (size_t x = 0; x < w; ++x) {
      size_t x0 = x >= r ? x - r : 0, x1 = std::min(x + r, w - 1);
      uint64_t count = (x1 - x0 + 1) * (y1 - y0 + 1);
      uint64_t sum = integral[(y1 + 1) * stride + x1 + 1] - integral[y0 * stride + x1 + 1] -
                     integral[(y1 + 1) * stride + x0] + integral[y0 * stride + x0];
      uint64_t mean = count ? sum / count : threshold;
      uint8_t t = to_u8(std::clamp(static_cast<float>(mean) * 0.9f, 0.0f, 255.0f));
      out.data[y * w + x] = grey.data[y * w + x] < t ? 0 : 255;
    }
  }
  return out;
}

}  // namespace

ThermalImageParams ThermalImageParams::from_config(const ImageProcessingConfig& cfg) {
  ThermalImageParams p;
  p.supersample_factor = 2.0f;
  p.gamma = cfg.gamma;
  p.contrast = cfg.contrast;
  p.edge_strength = cfg.edge_strength;
  p.threshold = 140;
  p.use_supersampling = false;
  p.use_high_quality_resize = false;
  p.use_adaptive_threshold = !cfg.enable_dithering;
  p.use_dithering = cfg.enable_dithering;
  p.use_edge_enhancement = false;
  p.use_tone_adjustment = false;
  return p;
}

Result<Image> process_thermal_image(const Image& img, uint32_t target_width, const ThermalImageParams& params) {
  log::info(kTarget, "이미지 처리 시작: {}x{} → 목표 폭 {}px", img.width, img.height, target_width);
  if (target_width == 0) return fail("이미지 처리 실패: 목표 폭이 0px");
  if (img.empty()) return fail("이미지 처리 실패: 빈 이미지 ({}x{})", img.width, img.height);
  if (!img.well_formed())
    return fail("이미지 처리 실패: 이미지 버퍼가 {}x{} ({}채널) 과 맞지 않음", img.width, img.height, img.channels);

  const uint32_t target_height =
      to_u32(static_cast<float>(img.height) / static_cast<float>(img.width) * static_cast<float>(target_width));
  // A picture so wide that it rounds to no rows would print nothing and still look like success.
  if (target_height == 0)
    return fail("이미지 처리 실패: {}x{} 를 폭 {}px 로 줄이면 높이가 0", img.width, img.height, target_width);
  if (auto s = check_size(target_width, target_height); !s) return fail(s.error());

  auto resized = resize_stage(img, target_width, target_height, params);
  if (!resized) return fail(resized.error());
  Image rgba = image::to_rgba(*resized);
  resized->data = {};
  log::debug(kTarget, "리사이즈 완료: {}x{}", rgba.width, rgba.height);

  if (params.use_tone_adjustment) rgba = tone_stage(rgba, params.gamma, params.contrast);
  Image grey = params.use_edge_enhancement ? edge_stage(rgba, params.edge_strength) : image::to_grey(rgba);

  Image out = params.use_dithering            ? dither_stage(grey, params.threshold)
              : params.use_adaptive_threshold ? adaptive_stage(grey, params.threshold)
                                              : std::move(grey);
  log::info(kTarget, "이미지 처리 완료: {}x{}", out.width, out.height);
  return out;
}

}  // namespace lumivista
