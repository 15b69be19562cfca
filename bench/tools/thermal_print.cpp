// The receipt printers' image work as a process of its own, for scripts/bench
// to set beside other programs on the same file:
//   lumivista_thermal picture KIND W H OUT.jpg   writes a generated JPEG
//       (quality 90): KIND photo or texture in colour as a camera saves it,
//       text in grey as a scanner saves a page
//   lumivista_thermal print IN OUT [DOTS]  IN read whole (as the print worker
//       reads a job's image), the drivers' pipeline to DOTS dots (576), the
//       ESC/POS raster written to OUT
//   lumivista_thermal scale IN DOTS        the N of the 1/N DCT scale the
//       pipeline decodes IN at
//   lumivista_thermal quality IN DOTS      PSNR and SSIM of the grey picture
//       before black and white, against the full-size decode turned grey and
//       scaled with Lanczos-3; then the same for the full-size decode through
//       the pipeline's own linear resize (what the resize alone gives)
//   lumivista_thermal stages IN DOTS RUNS  the time of each stage inside the
//       process, medians of RUNS runs, in milliseconds
//   lumivista_thermal race RUNS CMD... [-- CMD...]...  runs the commands in
//       turn, RUNS rounds; per command one line: the median wall time in
//       seconds, the largest peak memory in KiB and the median over the
//       rounds of the first command's time over this one's (back to back,
//       so the two met the same load)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "image_proc/pipeline.hpp"
#include "printer/serial.hpp"
#include "support/image_quality.hpp"
#include "support/test_pictures.hpp"

extern char** environ;

namespace {

using namespace lumivista;
using Clock = std::chrono::steady_clock;

int usage() {
  std::fprintf(stderr,
               "usage: lumivista_thermal picture photo|texture|text W H OUT | print IN OUT [DOTS] | scale IN DOTS |\n"
               "       quality IN DOTS | stages IN DOTS RUNS | race RUNS CMD... [-- CMD...]...\n");
  return 2;
}

int failed(const Error& e) {
  std::fprintf(stderr, "%s\n", e.full().c_str());
  return 1;
}

std::span<const uint8_t> bytes_of(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

ThermalImageParams drivers_params() { return ThermalImageParams::from_config(ImageProcessingConfig{}); }

// The pipeline's grey picture, before black and white.
ThermalImageParams grey_params() {
  ThermalImageParams p = drivers_params();
  p.use_dithering = p.use_adaptive_threshold = false;
  return p;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int picture(const std::string& kind, uint32_t w, uint32_t h, const char* out) {
  image::Image img = kind == "photo"     ? test::photo_like(w, h)
                     : kind == "texture" ? test::fine_texture(w, h)
                     : kind == "text"    ? image::to_grey(test::text_page(w, h))
                                         : image::Image{};
  if (img.empty()) return usage();
  auto jpeg = image::encode_jpeg(img, 90);
  if (!jpeg) return failed(jpeg.error());
  std::ofstream(out, std::ios::binary) << *jpeg;
  return 0;
}

int print(const char* in, const char* out, uint32_t dots) {
  auto bytes = atomic_file::read(in, image::kMaxPictureFileBytes);
  if (!bytes) return failed(bytes.error());
  const auto params = drivers_params();
  auto src = ThermalSource::read(bytes_of(*bytes), dots, params);
  if (!src) return failed(src.error());
  auto grey = process_thermal_image(*src, dots, params);
  if (!grey) return failed(grey.error());
  auto raster = escpos_raster(*grey);
  if (!raster) return failed(raster.error());
  std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(raster->bytes.data()),
                                            std::streamsize(raster->bytes.size()));
  return 0;
}

int scale(const char* in, uint32_t dots) {
  auto bytes = atomic_file::read(in, image::kMaxPictureFileBytes);
  if (!bytes) return failed(bytes.error());
  auto src = ThermalSource::read(bytes_of(*bytes), dots, drivers_params());
  if (!src) return failed(src.error());
  uint32_t n = 1;
  while (n < 8 && (src->width() + n - 1) / n > src->decoded_width()) n *= 2;
  std::printf("%u\n", n);
  return 0;
}

int quality(const char* in, uint32_t dots) {
  auto bytes = atomic_file::read(in, image::kMaxPictureFileBytes);
  if (!bytes) return failed(bytes.error());
  auto reference = test::reference_grey(bytes_of(*bytes), dots);
  if (!reference) return failed(Error("the reference cannot be decoded"));
  auto src = ThermalSource::read(bytes_of(*bytes), dots, grey_params());
  if (!src) return failed(src.error());
  auto ours = process_thermal_image(*src, dots, grey_params());
  if (!ours) return failed(ours.error());
  auto whole = image::decode(*bytes);
  if (!whole) return failed(whole.error());
  auto full = process_thermal_image(*whole, dots, grey_params());
  if (!full) return failed(full.error());
  auto q = test::grey_quality(*ours, *reference), f = test::grey_quality(*full, *reference);
  std::printf("%.2f %.4f %.2f %.4f\n", q.psnr, q.ssim, f.psnr, f.ssim);
  return 0;
}

// Where the time of `print` goes: the file read, the decode alone at the
// pipeline's scale (rows thrown away), the decode with grey and scaling
// (ThermalSource::read), the black and white stage, the ESC/POS raster.
int stages(const char* in, uint32_t dots, int runs) {
  class Discard : public image::RowSink {
   public:
    explicit Discard(uint32_t n) : n_(n) {}
    std::optional<image::ImageSize> at_least(const image::PictureHeader& h) override {
      if (n_ == 1) return std::nullopt;
      return image::ImageSize{(h.size.width + n_ - 1) / n_, (h.size.height + n_ - 1) / n_};
    }
    Status begin(uint32_t w, uint32_t, uint8_t channels) override {
      row_.resize(size_t{w} * channels);
      return ok();
    }
    uint8_t* row(uint32_t) override { return row_.data(); }
    void row_done(uint32_t) override {}

   private:
    uint32_t n_;
    std::vector<uint8_t> row_;
  };
  const auto params = drivers_params();
  std::vector<double> read_ms, decode_ms, scaled_ms, dither_ms, raster_ms;
  auto ms = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto bytes = atomic_file::read(in, image::kMaxPictureFileBytes);
    if (!bytes) return failed(bytes.error());
    auto t1 = Clock::now();
    auto src = ThermalSource::read(bytes_of(*bytes), dots, params);
    if (!src) return failed(src.error());
    auto t2 = Clock::now();
    auto grey = process_thermal_image(*src, dots, params);
    if (!grey) return failed(grey.error());
    auto t3 = Clock::now();
    auto raster = escpos_raster(*grey);
    if (!raster) return failed(raster.error());
    auto t4 = Clock::now();
    uint32_t n = 1;
    while (n < 8 && (src->width() + n - 1) / n > src->decoded_width()) n *= 2;
    Discard discard(n);
    auto t5 = Clock::now();
    if (auto r = image::decode_rows(bytes_of(*bytes), discard); !r) return failed(r.error());
    auto t6 = Clock::now();
    read_ms.push_back(ms(t0, t1)), scaled_ms.push_back(ms(t1, t2)), dither_ms.push_back(ms(t2, t3));
    raster_ms.push_back(ms(t3, t4)), decode_ms.push_back(ms(t5, t6));
  }
  std::printf("%.2f %.2f %.2f %.2f %.2f\n", median(read_ms), median(decode_ms), median(scaled_ms) - median(decode_ms),
              median(dither_ms), median(raster_ms));
  return 0;
}

int race(int runs, int argc, char** argv) {
  std::vector<std::vector<char*>> commands(1);
  for (int i = 0; i < argc; ++i) {
    if (std::string(argv[i]) == "--") {
      commands.emplace_back();
      continue;
    }
    commands.back().push_back(argv[i]);
  }
  for (auto& c : commands) {
    if (c.empty()) return usage();
    c.push_back(nullptr);
  }
  std::vector<std::vector<double>> times(commands.size());
  std::vector<long> peak_kib(commands.size(), 0);
  for (int round = 0; round < runs; ++round) {
    for (size_t c = 0; c < commands.size(); ++c) {
      char** args = commands[c].data();
      auto t0 = Clock::now();
      pid_t pid = 0;
      if (posix_spawnp(&pid, args[0], nullptr, nullptr, args, environ) != 0) return std::perror(args[0]), 1;
      int status = 0;
      struct rusage use {};
      if (wait4(pid, &status, 0, &use) != pid) return std::perror("wait4"), 1;
      times[c].push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::fprintf(stderr, "%s failed\n", args[0]), 1;
      peak_kib[c] = std::max(peak_kib[c], use.ru_maxrss);
    }
  }
  for (size_t c = 0; c < commands.size(); ++c) {
    std::vector<double> ratios;
    for (int round = 0; round < runs; ++round) ratios.push_back(times[0][round] / times[c][round]);
    std::printf("%.4f %ld %.3f\n", median(times[c]), peak_kib[c], median(ratios));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  log::set_filter("warn");
  std::string cmd = argc > 1 ? argv[1] : "";
  auto num = [&](int i) { return uint32_t(std::atoi(argv[i])); };
  if (cmd == "picture" && argc == 6) return picture(argv[2], num(3), num(4), argv[5]);
  if (cmd == "print" && (argc == 4 || argc == 5)) return print(argv[2], argv[3], argc == 5 ? num(4) : 576);
  if (cmd == "scale" && argc == 4) return scale(argv[2], num(3));
  if (cmd == "quality" && argc == 4) return quality(argv[2], num(3));
  if (cmd == "stages" && argc == 5) return stages(argv[2], num(3), std::max(1, std::atoi(argv[4])));
  if (cmd == "race" && argc >= 4) return race(std::max(1, std::atoi(argv[2])), argc - 3, argv + 3);
  return usage();
}
