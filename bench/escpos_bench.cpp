// ESC/POS encoding of a photo already processed to 576 dots: the raster
// command and the 24-dot bit image, per image.
#include <benchmark/benchmark.h>

#include <cmath>

#include "image_proc/pipeline.hpp"
#include "printer/serial.hpp"

namespace {

using namespace lumivista;

// A 1000 x 1500 photo-like picture (smooth gradients with detail), processed
// as the receipt drivers do: 576 x 864 dots of 0 or 255.
const image::Image& processed_photo() {
  static const image::Image img = [] {
    auto photo = image::Image::filled(1000, 1500, 3, 0);
    for (uint32_t y = 0; y < photo.height; ++y) {
      for (uint32_t x = 0; x < photo.width; ++x) {
        uint8_t* p = photo.at(x, y);
        p[0] = static_cast<uint8_t>((x * 255) / photo.width);
        p[1] = static_cast<uint8_t>((y * 255) / photo.height);
        p[2] = static_cast<uint8_t>(128 + 127 * std::sin(0.05 * x) * std::cos(0.03 * y));
      }
    }
    auto out = process_thermal_image(photo, 576, ThermalImageParams::from_config(ImageProcessingConfig{}));
    return out ? *out : image::Image::filled(576, 864, 1, 255);
  }();
  return img;
}

void BM_EscPosRaster576(benchmark::State& state) {
  const auto& img = processed_photo();
  for (auto _ : state) {
    auto bytes = escpos_raster(img);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetLabel(fmt::format("{}x{}", img.width, img.height));
}
BENCHMARK(BM_EscPosRaster576)->Unit(benchmark::kMicrosecond);

void BM_EscPosBitImage576(benchmark::State& state) {
  const auto& img = processed_photo();
  for (auto _ : state) {
    auto bytes = escpos_bit_image(img);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetLabel(fmt::format("{}x{}", img.width, img.height));
}
BENCHMARK(BM_EscPosBitImage576)->Unit(benchmark::kMicrosecond);

}  // namespace
