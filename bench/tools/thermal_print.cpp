// The receipt printers' image work as a process of its own, for scripts/bench
// to set beside other programs on the same file:
//   lumivista_thermal photo W H OUT.jpg    writes a camera-like JPEG (quality 90)
//   lumivista_thermal print IN OUT [DOTS]  IN read whole (as the print worker
//       reads a job's image), the drivers' pipeline to DOTS dots (576), the
//       ESC/POS raster written to OUT
//   lumivista_thermal measure RUNS CMD...  runs CMD RUNS times; prints the
//       shortest wall time in seconds and the largest peak memory in KiB
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/photo_like.hpp"
#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "image_proc/pipeline.hpp"
#include "printer/serial.hpp"

extern char** environ;

namespace {

using namespace lumivista;

int usage() {
  std::fprintf(stderr, "usage: lumivista_thermal photo W H OUT | print IN OUT [DOTS] | measure RUNS CMD...\n");
  return 2;
}

int photo(uint32_t w, uint32_t h, const char* out) {
  auto jpeg = image::encode_jpeg(bench::photo_like(w, h), 90);
  if (!jpeg) return std::fprintf(stderr, "%s\n", jpeg.error().full().c_str()), 1;
  std::ofstream(out, std::ios::binary) << *jpeg;
  return 0;
}

int print(const char* in, const char* out, uint32_t dots) {
  auto bytes = atomic_file::read(in);
  if (!bytes) return std::fprintf(stderr, "%s\n", bytes.error().full().c_str()), 1;
  const auto params = ThermalImageParams::from_config(ImageProcessingConfig{});
  auto src = ThermalSource::read(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()), dots, params);
  if (!src) return std::fprintf(stderr, "%s\n", src.error().full().c_str()), 1;
  auto grey = process_thermal_image(*src, dots, params);
  if (!grey) return std::fprintf(stderr, "%s\n", grey.error().full().c_str()), 1;
  auto raster = escpos_raster(*grey);
  if (!raster) return std::fprintf(stderr, "%s\n", raster.error().full().c_str()), 1;
  std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(raster->data()), std::streamsize(raster->size()));
  return 0;
}

int measure(int runs, char** argv) {
  double best = 1e9;
  long peak_kib = 0;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return std::perror(argv[0]), 1;
    int status = 0;
    struct rusage use {};
    if (wait4(pid, &status, 0, &use) != pid) return std::perror("wait4"), 1;
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::fprintf(stderr, "%s failed\n", argv[0]), 1;
    best = std::min(best, s);
    peak_kib = std::max(peak_kib, use.ru_maxrss);
  }
  std::printf("%.4f %ld\n", best, peak_kib);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  log::set_filter("warn");
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "photo" && argc == 5) return photo(uint32_t(std::atoi(argv[2])), uint32_t(std::atoi(argv[3])), argv[4]);
  if (cmd == "print" && (argc == 4 || argc == 5)) return print(argv[2], argv[3], argc == 5 ? uint32_t(std::atoi(argv[4])) : 576);
  if (cmd == "measure" && argc >= 4) return measure(std::atoi(argv[2]), argv + 3);
  return usage();
}
