// The display program's memory with twelve-megapixel photos in the cache:
// full screen at 1080 x 1920 under a private Xvfb, the slideshow running
// through them as fast as it can, then the gallery with all their
// thumbnails. With 24 photos its peak stays under 250 MiB: one picture
// decodes at a time, straight to the size it is shown at, and only the
// slides about to be shown keep theirs.
//
// scripts/bench runs the disabled case: the peaks with 24 and with 100
// photos beside the program's peak with an empty cache.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "album_cache/cache.hpp"
#include "config/display_settings.hpp"
#include "image_proc/image.hpp"
#include "support/child_process.hpp"
#include "support/ports.hpp"
#include "support/process_stats.hpp"
#include "support/sanitizer.hpp"
#include "support/screen_pixels.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace lumivista::display {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint64_t kMiB = 1024 * 1024;

using test::bytes_read;
using test::proc_value;

// Whether the process has ended (a zombie counts as ended).
bool ended(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

// The peak resident size, in bytes.
uint64_t peak_resident(pid_t pid) { return proc_value(pid, "status", "VmHWM:") * 1024; }

// CPU time the process has used, in clock ticks.
uint64_t cpu_ticks(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  uint64_t utime = 0, stime = 0;
  // After the name: state is field 3, utime 14 and stime 15.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stoull(field);
    if (n == 15) stime = std::stoull(field);
  }
  return utime + stime;
}

// One 4000 x 3000 camera-like JPEG (a gradient with fine detail), linked
// under `count` names into one album; its size in bytes.
size_t camera_album(const fs::path& albums, size_t count) {
  image::Image photo = image::Image::filled(4000, 3000, 3, 0);
  for (uint32_t y = 0; y < photo.height; ++y) {
    for (uint32_t x = 0; x < photo.width; ++x) {
      uint8_t* p = photo.at(x, y);
      p[0] = uint8_t(x * 255 / 4000);
      p[1] = uint8_t(y * 255 / 3000);
      p[2] = uint8_t(((x ^ y) & 7) * 30);
    }
  }
  auto jpeg = image::encode_jpeg(photo, 90);
  EXPECT_TRUE(jpeg.has_value());
  if (!jpeg) return 0;
  AlbumManifest m;
  m.album_id = "camera";
  m.album_name = "camera";
  fs::path dir = albums / "camera";
  fs::create_directories(dir);
  test::write_file(dir / "0000.jpg", *jpeg);
  for (size_t i = 0; i < count; ++i) {
    std::string name = fmt::format("{:04}.jpg", i);
    if (i > 0) fs::create_hard_link(dir / "0000.jpg", dir / name);
    AlbumItem item;
    item.file = name;
    m.items.push_back(item);
  }
  EXPECT_TRUE(write_album_manifest(albums, m).has_value());
  return jpeg->size();
}

// Runs the display program on `data` through the slideshow and the gallery
// and gives its peak resident size (0 after a failure). `photo_reads` is how
// many photo files of `photo_bytes` it must have read before the gallery is
// opened: the gallery loader reads every photo once, the slideshow the rest.
// The gallery's screenshot is saved as memory-gallery-`label`.png.
uint64_t display_peak(const fs::path& work, const fs::path& data, size_t photo_reads, size_t photo_bytes,
                      const std::string& label) {
  test::write_file(work / "config.toml", test::display_config_toml(test::free_port(), "http://127.0.0.1:9"));
  DisplaySettings settings = DisplaySettings::defaults();
  settings.slideshow_interval_secs = 0;  // a new slide every frame
  settings.qr_mode = QrMode::Off;
  fs::create_directories(data / "LumiVista");
  test::write_file(data / "LumiVista" / "display_settings.json", settings.to_json_text());

  test::Xvfb x(work, "1080x1920x24");
  EXPECT_TRUE(x.running());
  if (!x.running()) return 0;
  std::string proxy = fmt::format("http://127.0.0.1:{}", test::free_port());
  test::ChildProcess display({(fs::path(LUMIVISTA_BIN_DIR) / "lumivista-display.exe").string(), "--no-backend"},
                             {{"DISPLAY", x.display()},
                              {"ProgramData", data.string()},
                              {"NO_COLOR", "1"},
                              {"https_proxy", proxy},
                              {"http_proxy", proxy}},
                             work, work / "display.log");
  EXPECT_TRUE(display.started());
  EXPECT_TRUE(display.wait_for_output("갤러리:", 60s)) << display.output();
  pid_t pid = display.pid();
  // Other tests on this machine may end every process of this name.
  auto still_running = [&] {
    if (!ended(pid)) return true;
    ADD_FAILURE() << "the display program ended early: " << display.output();
    return false;
  };

  // The slideshow passes over the photos, decoding those about to show,
  // while the gallery loader makes every thumbnail.
  uint64_t start = bytes_read(pid);
  EXPECT_TRUE(test::eventually([&] { return ended(pid) || bytes_read(pid) - start >= photo_reads * photo_bytes; },
                               180s))
      << "read " << (bytes_read(pid) - start) / kMiB << " MiB; " << display.output();
  if (!still_running()) return 0;

  // The gallery takes the thumbnails while it is on screen: its "< 앨범으로"
  // button shows, and it draws no more frames once all are taken.
  EXPECT_TRUE(test::run_x_client(x.display(), {"xdotool", "mousemove", "540", "1200", "click", "1"}));
  fs::path png = work / "shot.png";
  auto gallery_shown = [&] {
    if (!test::screenshot(x.display(), png)) return false;
    auto img = image::decode(test::read_file(png));
    if (!img || img->width < 240 || img->height < 440) return false;
    size_t button = test::count_in(*img, 30, 350, 230, 430, [](test::Pixel p) {
      return std::abs(p.r - 34) < 8 && std::abs(p.g - 68) < 8 && std::abs(p.b - 108) < 8;
    });
    return button > 200u * 80 * 3 / 4;  // the rest is its label
  };
  EXPECT_TRUE(test::eventually([&] { return ended(pid) || gallery_shown(); }, 60s)) << display.output();
  if (!still_running()) return 0;
  long hz = ::sysconf(_SC_CLK_TCK);
  auto idle = [&] {
    uint64_t before = cpu_ticks(pid);
    std::this_thread::sleep_for(500ms);
    return (cpu_ticks(pid) - before) * 10 < uint64_t(hz) / 2;  // under a tenth of a core
  };
  EXPECT_TRUE(test::eventually([&] { return ended(pid) || idle(); }, 120s)) << display.output();
  if (!still_running()) return 0;
  // The gallery with every thumbnail in.
  fs::path shots = fs::path(LUMIVISTA_BIN_DIR).parent_path() / "test-output" / "display";
  fs::create_directories(shots);
  EXPECT_TRUE(test::screenshot(x.display(), shots / fmt::format("memory-gallery-{}.png", label)));
  uint64_t peak = peak_resident(pid);
  display.signal(SIGTERM);
  EXPECT_TRUE(display.wait(20s).has_value());
  return peak;
}

// A cache of `count` photos, and how many photo files the program reads
// before the gallery opens: a thumbnail of each and a dozen slides, by which
// time the slideshow has long filled and turned over its window.
struct CameraCache {
  fs::path data;
  size_t photo_bytes = 0;
  size_t reads = 0;
};
CameraCache camera_cache(const fs::path& root, size_t count) {
  CameraCache cache{root / "pd", 0, count ? count + 12 : 0};
  if (count > 0) cache.photo_bytes = camera_album(cache.data / "LumiVista" / "albums", count);
  return cache;
}

uint64_t peak_with(const fs::path& root, size_t count) {
  CameraCache cache = camera_cache(root, count);
  if (count > 0 && cache.photo_bytes == 0) return 0;
  fs::create_directories(root / "run");
  return display_peak(root / "run", cache.data, cache.reads, cache.photo_bytes, fmt::format("{}-photos", count));
}

TEST(DisplayMemory, TwentyFourCameraPhotosStayUnder250MiB) {
  if (!test::have_programs({"Xvfb", "xdotool", "import"})) GTEST_SKIP() << "Xvfb, xdotool and import are needed";
  if (!test::kSanitizer.empty()) GTEST_SKIP() << "bounds the program's memory, to which " << test::kSanitizer << " adds";
  test::TempDir tmp("lv-display-memory");
  uint64_t peak = peak_with(tmp.path(), 24);
  ASSERT_GT(peak, 0u);
  EXPECT_LT(peak, 250 * kMiB) << "peak resident size " << peak / kMiB << " MiB";
}

// The figures of scripts/bench: each case run three times in turn, medians.
TEST(DisplayMemory, DISABLED_PeaksBesideAnEmptyCache) {
  if (!test::have_programs({"Xvfb", "xdotool", "import"})) GTEST_SKIP() << "Xvfb, xdotool and import are needed";
  constexpr size_t kCounts[] = {0, 24, 100};
  std::vector<uint64_t> peaks[3];
  for (int round = 0; round < 3; ++round) {
    for (size_t c = 0; c < 3; ++c) {
      test::TempDir tmp("lv-display-memory");
      peaks[c].push_back(peak_with(tmp.path(), kCounts[c]));
    }
  }
  auto median = [](std::vector<uint64_t> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2] / kMiB;
  };
  std::cout << fmt::format(
      "display program, full screen 1080x1920, peak resident size (median of 3 runs taken in turn):\n"
      "  empty cache (anchor) {} MiB; 24 photos of 12 MP {} MiB (goal under 250 MiB); "
      "100 photos {} MiB (goal under 320 MiB)\n",
      median(peaks[0]), median(peaks[1]), median(peaks[2]));
}

}  // namespace
}  // namespace lumivista::display
