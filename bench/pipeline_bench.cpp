// A 12-megapixel JPEG photo to a 576-dot thermal picture, as the receipt and
// label printers do it for every job.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/test_pictures.hpp"
#include "config/config.hpp"
#include "image_proc/image.hpp"
#include "image_proc/pipeline.hpp"
#include "image_proc/resample.hpp"

namespace lumivista {
namespace {

// Times the path from photo to printer dots as a whole and in parts: decode with processing, the
// full decode alone, processing of an already decoded picture, and the resize alone for three
// filters. The benchmarks that start from a JPEG share one, encoded on first use and fetched
// before their timed loops, so making it is not measured.
constexpr uint32_t kPhotoWidth = 4000, kPhotoHeight = 3000, kDots = 576;

const std::string& photo_jpeg() {
  static const std::string bytes = [] {
    auto jpeg = image::encode_jpeg(test::photo_like(kPhotoWidth, kPhotoHeight), 90);
    if (!jpeg) {
      // No benchmark state is at hand here to carry the error, so the whole program ends.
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
  // A view, not a copy; the string is static, so it outlives the loop.
  const auto bytes = std::span(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size());
  ThermalScratch scratch;  // as a driver keeps it from job to job
  for (auto _ : state) {
    auto src = ThermalSource::read(bytes, kDots, params, &scratch);
    // SkipWithError does not leave a range-based loop by itself, so the return is what stops the
    // run.
    if (!src) return state.SkipWithError(src.error().full().c_str());
    auto out = process_thermal_image(*src, kDots, params, &scratch);
    if (!out) return state.SkipWithError(out.error().full().c_str());
    benchmark::DoNotOptimize(out->data.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(fmt::format("{} KB JPEG {}x{} -> {} dots, {}", jpeg.size() / 1024, kPhotoWidth, kPhotoHeight, kDots,
                             state.range(0) ? "dithering" : "adaptive threshold"));
}
// 1 is dithering, 0 the adaptive threshold. Wall time is reported, since the default CPU time
// would miss work done on other threads.
BENCHMARK(BM_DecodeAndProcess)->ArgName("dithering")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole decode, for comparison.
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

// From a picture decoded whole, as a caller that has one already.
void BM_ProcessOnly(benchmark::State& state) {
  auto img = image::decode(photo_jpeg());
  if (!img) return state.SkipWithError(img.error().full().c_str());
  const ThermalImageParams params = callers_params(true);
  for (auto _ : state) {
    // No scratch is passed here, unlike in BM_DecodeAndProcess, so the two figures can differ by
    // more than the decode.
    auto out = process_thermal_image(*img, kDots, params);
    if (!out) return state.SkipWithError(out.error().full().c_str());
    benchmark::DoNotOptimize(out->data.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Resize(benchmark::State& state) {
  const image::Image img = test::photo_like(kPhotoWidth, kPhotoHeight);
  const auto filter = static_cast<image::Filter>(state.range(0));
  for (auto _ : state) {
    // Multiplying first keeps the integer height right: 576 * 3000 / 4000 = 432 rows, while 3000 /
    // 4000 on its own would give 0.
    image::Image out = image::resize(img, kDots, kDots * kPhotoHeight / kPhotoWidth, filter);
    benchmark::DoNotOptimize(out.data.data());
  }
  // Whatever is neither Box nor Triangle is labelled lanczos3, so a newly registered filter needs
  // its own case.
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
