// The print-image pipeline: resize, RGBA, optional tone and edge stages, grey,
// then Atkinson dithering or a mean-based adaptive threshold. With the linear
// resize and no tone or edge stage (every printing caller) the photo goes
// another way with about the same result: each decoded row becomes fixed-point grey
// and is added straight into the row scaler's accumulators, so neither the
// whole photo nor a float copy of it is ever held, and only the picture of the
// print's size is dithered.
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

// Whether the stages are those that the streamed way gives.
bool streams(const ThermalImageParams& p) {
  return !p.use_high_quality_resize && !p.use_tone_adjustment && !p.use_edge_enhancement;
}

// A size the pipeline will print at `t` dots (the others it refuses).
bool printable(image::ImageSize size, uint32_t t) {
  return t != 0 && size.width != 0 && size.height != 0 && check_thermal_size(size, t);
}

// Decoded rows into the row scaler. A photo (colour kept at a lower
// resolution, as cameras save it) is decoded at the smallest DCT scale that
// still gives the print's width: the scaler weighs each reduced value as the
// full picture's pixels it stands for. Text and line art, which scanners,
// screen captures and drawing programs save in grey or with full colour, are
// decoded at full size: on their hard edges the reduced values stand for the
// pixels less well. So the header decides, and no picture is decoded twice.
// A photo of a size the pipeline refuses is kept whole instead, so that the
// refusal reads as it always does.
class ScalingSink : public image::RowSink {
 public:
  ScalingSink(uint32_t target_width, ThermalScratch& scratch) : t_(target_width), scratch_(scratch) {}

  std::optional<image::ImageSize> at_least(const image::PictureHeader& header) override {
    header_ = header.size;
    scaling_ = printable(header_, t_);
    if (!scaling_) return std::nullopt;
    ht_ = thermal_target_height(header_, t_);
    if (!header.colour_subsampled) return std::nullopt;
    return image::ImageSize{t_, ht_};
  }

  Status begin(uint32_t width, uint32_t height, uint8_t channels) override {
    width_ = width, channels_ = channels;
    if (!scaling_) {
      whole_ = Image::filled(width, height, channels);
      return ok();
    }
    // The decoder's reduction, found back from the sizes (it rounds up).
    uint32_t fold = 1;
    while (fold < 8 && (header_.width + fold - 1) / fold > width) fold *= 2;
    if ((header_.width + fold - 1) / fold != width || (header_.height + fold - 1) / fold != height)
      return fail("decoded size {}x{} does not follow from {}x{}", width, height, header_.width, header_.height);
    fold_ = fold;
    scaled_ = Image::filled(t_, ht_, 1);
    scratch_.row.resize(size_t{width} * channels);
    scratch_.grey.resize(width);
    scratch_.scaler.start(header_, fold, t_, ht_, image::Filter::Triangle, scaled_.data.data());
    return ok();
  }
  uint8_t* whole() override { return scaling_ ? nullptr : whole_.data.data(); }
  uint8_t* row(uint32_t y) override { return scaling_ ? scratch_.row.data() : whole_.at(0, y); }
  void row_done(uint32_t) override {
    if (!scaling_) return;
    image::grey_row_fixed(scratch_.row.data(), width_, channels_, scratch_.grey.data());
    scratch_.scaler.push(scratch_.grey.data());
  }

  bool scaling() const { return scaling_; }
  uint32_t fold() const { return fold_; }
  Image take_scaled() { return std::move(scaled_); }
  Image take_whole() { return std::move(whole_); }

 private:
  uint32_t t_, ht_ = 0, width_ = 0, fold_ = 1;
  image::ImageSize header_;
  uint8_t channels_ = 0;
  bool scaling_ = false;
  ThermalScratch& scratch_;
  Image scaled_, whole_;
};

// The streamed way for a photo decoded already: its rows go through the same scaler.
Image scale_decoded(const Image& img, uint32_t t, uint32_t ht, ThermalScratch& scratch) {
  Image out = Image::filled(t, ht, 1);
  scratch.grey.resize(img.width);
  scratch.scaler.start({img.width, img.height}, 1, t, ht, image::Filter::Triangle, out.data.data());
  for (uint32_t y = 0; y < img.height; ++y) {
    image::grey_row_fixed(img.at(0, y), img.width, img.channels, scratch.grey.data());
    scratch.scaler.push(scratch.grey.data());
  }
  return out;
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
// Every neighbour lies after the pixel in scan order, so a pixel's final
// value is the black or white it was set to, and only the errors on their
// way to the next two rows need to be held. The errors for the rest of the
// row travel in registers: the loop's chain from one pixel to the next is a
// few instructions, not a store and a load.
Image dither_stage(const Image& grey, uint8_t threshold) {
  log::debug(kTarget, "Atkinson 디더링: threshold={}", threshold);
  const size_t w = grey.width, h = grey.height;
  Image out = Image::filled(grey.width, grey.height, 1);
  // Errors for this row and the next two, at x + 1 (so x - 1 and x + 2 stay inside).
  std::vector<int32_t> rows(3 * (w + 3), 0);
  int32_t* e0 = rows.data();
  int32_t* e1 = e0 + (w + 3);
  int32_t* e2 = e1 + (w + 3);
  const int32_t t = threshold;
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* g = grey.data.data() + y * w;
    uint8_t* o = out.data.data() + y * w;
    // q1, q2: the shares of pixels x - 1 and x - 2, which both reach x in
    // this row and x - 1 in the next.
    int32_t q1 = 0, q2 = 0;
    for (size_t x = 0; x < w; ++x) {
      const int32_t old = int32_t{g[x]} + e0[x + 1] + q2 + q1;
      // Without a branch, which black and white dots would mispredict half
      // the time; both outcomes' shares at once, so the next pixel waits for
      // a select only.
      const int32_t white = -int32_t{old >= t};  // all ones for white
      o[x] = static_cast<uint8_t>(white);
      const int32_t q_black = old / 8, q_white = (old - 255) / 8;
      const int32_t q = q_black ^ ((q_black ^ q_white) & white);
      e1[x] += q2 + q1 + q;  // the next row at x - 1 has its three shares
      e2[x + 1] = q;         // the row after next has nothing else yet
      q2 = q1, q1 = q;
    }
    e1[w] += q2 + q1;  // at x = w - 1, whose right neighbour is outside
    std::swap(e0, e1);  // e0 takes the next row's errors,
    std::swap(e1, e2);  // e1 the row after it, and e2 the spent row
  }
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

uint32_t thermal_target_height(image::ImageSize size, uint32_t target_width) {
  return to_u32(static_cast<float>(size.height) / static_cast<float>(size.width) * static_cast<float>(target_width));
}

Status check_thermal_size(image::ImageSize size, uint32_t target_width) {
  const uint32_t target_height = thermal_target_height(size, target_width);
  // A picture so wide that it rounds to no rows would print nothing and still look like success.
  if (target_height == 0)
    return fail("이미지 처리 실패: {}x{} 를 폭 {}px 로 줄이면 높이가 0", size.width, size.height, target_width);
  return check_size(target_width, target_height);
}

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

ThermalSource ThermalSource::of(const Image& img) {
  ThermalSource src;
  src.size_ = {img.width, img.height};
  src.decoded_width_ = img.width;
  src.borrowed_ = &img;
  return src;
}

Result<ThermalSource> ThermalSource::read(std::span<const uint8_t> bytes, uint32_t target_width,
                                          const ThermalImageParams& params, ThermalScratch* scratch) {
  ThermalSource src;
  if (!streams(params)) {
    auto img = image::decode(bytes);
    if (!img) return fail(img.error());
    src.size_ = {img->width, img->height};
    src.decoded_width_ = img->width;
    src.owned_ = std::move(*img);
    return src;
  }
  ThermalScratch own;
  ThermalScratch& working = scratch ? *scratch : own;
  ScalingSink sink(target_width, working);
  auto size = image::decode_rows(bytes, sink);
  if (!size) return fail(size.error());
  src.size_ = *size;
  src.decoded_width_ = (src.size_.width + sink.fold() - 1) / sink.fold();
  if (sink.scaling()) {
    src.scaled_ = sink.take_scaled();
    src.scaled_width_ = target_width;
  } else {
    src.owned_ = sink.take_whole();
  }
  return src;
}

Result<Image> process_thermal_image(const ThermalSource& src, uint32_t target_width, const ThermalImageParams& params,
                                    ThermalScratch* scratch) {
  const image::ImageSize size = src.size_;
  log::info(kTarget, "이미지 처리 시작: {}x{} → 목표 폭 {}px", size.width, size.height, target_width);
  if (target_width == 0) return fail("이미지 처리 실패: 목표 폭이 0px");
  if (size.width == 0 || size.height == 0) return fail("이미지 처리 실패: 빈 이미지 ({}x{})", size.width, size.height);
  const bool prescaled = !src.scaled_.empty();
  if (!prescaled && !src.decoded().well_formed()) {
    const Image& img = src.decoded();
    return fail("이미지 처리 실패: 이미지 버퍼가 {}x{} ({}채널) 과 맞지 않음", img.width, img.height, img.channels);
  }
  if (auto s = check_thermal_size(size, target_width); !s) return fail(s.error());
  const uint32_t target_height = thermal_target_height(size, target_width);
  if (prescaled && (src.scaled_width_ != target_width || !streams(params)))
    return fail("이미지 처리 실패: 폭 {}px 용으로 읽은 그림은 이 설정으로 폭 {}px 에 인쇄할 수 없음", src.scaled_width_,
                target_width);

  Image grey;
  const Image* grey_in = &grey;
  if (streams(params)) {
    log::debug(kTarget, "기본 리사이즈: bilinear");
    if (prescaled) {
      grey_in = &src.scaled_;
    } else {
      ThermalScratch own;
      grey = scale_decoded(src.decoded(), target_width, target_height, scratch ? *scratch : own);
    }
    log::debug(kTarget, "리사이즈 완료: {}x{}", target_width, target_height);
  } else {
    auto resized = resize_stage(src.decoded(), target_width, target_height, params);
    if (!resized) return fail(resized.error());
    Image rgba = image::to_rgba(*resized);
    resized->data = {};
    log::debug(kTarget, "리사이즈 완료: {}x{}", rgba.width, rgba.height);
    if (params.use_tone_adjustment) rgba = tone_stage(rgba, params.gamma, params.contrast);
    grey = params.use_edge_enhancement ? edge_stage(rgba, params.edge_strength) : image::to_grey(rgba);
  }

  Image out = params.use_dithering            ? dither_stage(*grey_in, params.threshold)
              : params.use_adaptive_threshold ? adaptive_stage(*grey_in, params.threshold)
              : prescaled                     ? *grey_in
                                              : std::move(grey);
  log::info(kTarget, "이미지 처리 완료: {}x{}", out.width, out.height);
  return out;
}

Result<Image> process_thermal_image(const Image& img, uint32_t target_width, const ThermalImageParams& params) {
  return process_thermal_image(ThermalSource::of(img), target_width, params);
}

void pack_dark_dots(const Image& img, uint8_t* out) {
  Image converted;
  const Image* grey = &img;
  if (img.channels != 1) grey = &(converted = image::to_grey(img));
  const size_t w = grey->width, row_bytes = (w + 7) / 8;
  for (size_t y = 0; y < grey->height; ++y) {
    const uint8_t* g = grey->data.data() + y * w;
    uint8_t* row = out + y * row_bytes;
    size_t x = 0;
    for (; x + 8 <= w; x += 8) {
      unsigned byte = 0;
      for (unsigned b = 0; b < 8; ++b) byte |= unsigned{g[x + b] < 128} << (7 - b);
      row[x / 8] = static_cast<uint8_t>(byte);
    }
    if (x < w) {
      unsigned byte = 0;
      for (unsigned b = 0; x + b < w; ++b) byte |= unsigned{g[x + b] < 128} << (7 - b);
      row[x / 8] = static_cast<uint8_t>(byte);
    }
  }
}

}  // namespace lumivista
