// A 12-megapixel JPEG photo to a 576-dot thermal picture, as the receipt and
// label printers do it for every job.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.hpp"
#include "image_proc/image.hpp"
#include "image_proc/pipeline.hpp"
#include "image_proc/resample.hpp"

namespace lumivista {
namespace {

constexpr uint32_t kPhotoWidth = 4000, kPhotoHeight = 3000, kDots = 576;

// Smooth colour gradients, soft round shapes and a little sensor noise: about
// what a camera photo gives the JPEG coder, so its size and decode time are realistic.
image::Image photo_like() {
  image::Image img = image::Image::filled(kPhotoWidth, kPhotoHeight, 3);
  uint32_t noise = 12345;
  for (uint32_t y = 0; y < kPhotoHeight; ++y) {
    float fy = float(y) / kPhotoHeight;
    for (uint32_t x = 0; x < kPhotoWidth; ++x) {
      float fx = float(x) / kPhotoWidth;
      float dx = fx - 0.6f, dy = fy - 0.45f;
      float disc = std::exp(-(dx * dx + dy * dy) * 18.0f);
      float ripple = 0.5f + 0.5f * std::sin(fx * 37.0f + std::sin(fy * 11.0f) * 3.0f);
      noise = noise * 1664525u + 1013904223u;
      float n = float(noise >> 24) / 255.0f - 0.5f;
      uint8_t* p = img.at(x, y);
      p[0] = uint8_t(std::clamp(255.0f * (0.2f + 0.6f * fx * (1 - disc) + 0.3f * disc) + 12 * n, 0.0f, 255.0f));
      p[1] = uint8_t(std::clamp(255.0f * (0.3f + 0.4f * ripple * fy + 0.2f * disc) + 12 * n, 0.0f, 255.0f));
      p[2] = uint8_t(std::clamp(255.0f * (0.6f - 0.4f * fy + 0.1f * ripple) + 12 * n, 0.0f, 255.0f));
    }
  }
  return img;
}

const std::string& photo_jpeg() {
  static const std::string bytes = [] {
    auto jpeg = image::encode_jpeg(photo_like(), 90);
    if (!jpeg) {
      std::fprintf(stderr, "cannot encode the test photo: %s\n", jpeg.error().full().c_str());
      std::abort();
    }
    return *jpeg;
  }();
  return bytes;
}

ThermalImageParams callers_params(bool dithering) {
  ImageProcessingConfig cfg;
  cfg.enable_dithering = dithering;
  return ThermalImageParams::from_config(cfg);
}

void BM_DecodeAndProcess(benchmark::State& state) {
  const std::string& jpeg = photo_jpeg();
  const ThermalImageParams params = callers_params(state.range(0) != 0);
  for (auto _ : state) {
    auto img = image::decode(jpeg);
    if (!img) return state.SkipWithError(img.error().full().c_str());
    auto out = process_thermal_image(*img, kDots, params);
    if (!out) return state.SkipWithError(out.error().full().c_str());
    benchmark::DoNotOptimize(out->data.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(fmt::format("{} KB JPEG {}x{} -> {} dots, {}", jpeg.size() / 1024, kPhotoWidth, kPhotoHeight, kDots,
                             state.range(0) ? "dithering" : "adaptive threshold"));
}
BENCHMARK(BM_DecodeAndProcess)->ArgName("dithering")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two halves of the above, to see where the time goes.
void BM_DecodeOnly(benchmark::State& state) {
  const std::string& jpeg = photo_jpeg();
  for (auto _ : state) {
    auto img = image::decode(jpeg);
    if (!img) return state.SkipWithError(img.error().full().c_str());
    benchmark::DoNotOptimize(img->data.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProcessOnly(benchmark::State& state) {
  auto img = image::decode(photo_jpeg());
  if (!img) return state.SkipWithError(img.error().full().c_str());
  const ThermalImageParams params = callers_params(true);
  for (auto _ : state) {
    auto out = process_thermal_image(*img, kDots, params);
    if (!out) return state.SkipWithError(out.error().full().c_str());
    benchmark::DoNotOptimize(out->data.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Resize(benchmark::State& state) {
  const image::Image img = photo_like();
  const auto filter = static_cast<image::Filter>(state.range(0));
  for (auto _ : state) {
    image::Image out = image::resize(img, kDots, kDots * kPhotoHeight / kPhotoWidth, filter);
    benchmark::DoNotOptimize(out.data.data());
  }
  state.SetLabel(filter == image::Filter::Box ? "box" : filter == image::Filter::Triangle ? "triangle" : "lanczos3");
}
BENCHMARK(BM_Resize)
    ->ArgName("filter")
    ->Arg(int(image::Filter::Box))
    ->Arg(int(image::Filter::Triangle))
    ->Arg(int(image::Filter::Lanczos3))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace lumivista
