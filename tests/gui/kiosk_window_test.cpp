// The real kiosk window under a private Xvfb: a screenshot of the first slide
// shows the brand header, the photo with its QR image and the slide counter.
//
// The window runs in a child copy of this test program (the disabled test
// below, which only runs when asked for by name), so the screenshot can be
// taken from outside while it shows. A blank window in the same frame loop
// is another such child, the anchor of scripts/bench-display.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "album_cache/cache.hpp"
#include "gui/kiosk_app.hpp"
#include "gui/window/window.hpp"
#include "image_proc/image.hpp"
#include "platform/process.hpp"
#include "support/screen_pixels.hpp"
#include "support/temp_dir.hpp"

namespace lumivista::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The child: opens the kiosk window on the data folder it is given, writes
// the ready file once the first slide is drawn with its pictures, and closes
// when the stop file appears or its run time is over.
TEST(KioskWindowChild, DISABLED_Run) {
  const char* data = std::getenv("LUMIVISTA_KIOSK_CHILD_DATA");
  if (!data) GTEST_SKIP() << "run by KioskWindow tests and scripts/bench-display";
  lumivista::test::ScopedEnv program_data("ProgramData", data);
  const char* ready = std::getenv("LUMIVISTA_KIOSK_CHILD_READY");
  const char* stop = std::getenv("LUMIVISTA_KIOSK_CHILD_STOP");
  const char* seconds = std::getenv("LUMIVISTA_KIOSK_CHILD_SECONDS");
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds ? std::atoi(seconds) : 60);
  bool ready_written = false;

  KioskOptions options;
  options.windowed = std::getenv("LUMIVISTA_KIOSK_CHILD_WINDOWED") != nullptr;
  options.after_frame = [&](const KioskApp& app, const KioskFrameInfo&) {
    const auto& ss = app.slideshow();
    if (!ready_written && ready && !ss.slides.empty()) {
      const Slide& s = ss.slides[ss.current];
      if (s.texture && (!s.qr_path || s.qr_texture)) {
        std::ofstream(ready) << "ready\n";
        ready_written = true;
      }
    }
    if (stop && fs::exists(stop)) return false;
    return std::chrono::steady_clock::now() < end;
  };
  auto st = run_kiosk_window(options);
  ASSERT_TRUE(st.has_value()) << st.error().full();
}

// A blank full-screen window in the same frame loop, asking for a frame
// every 100 ms as the slideshow does and drawing nothing: the anchor of
// scripts/bench-display for the kiosk's idle processor use. It writes the
// ready file after its first frame and closes when the stop file appears.
TEST(BlankWindowChild, DISABLED_Run) {
  const char* ready = std::getenv("LUMIVISTA_KIOSK_CHILD_READY");
  const char* stop = std::getenv("LUMIVISTA_KIOSK_CHILD_STOP");
  if (!ready || !stop) GTEST_SKIP() << "run by scripts/bench-display";
  class Blank : public WindowApp {
   public:
    Blank(const char* ready, const char* stop) : ready_(ready), stop_(stop) {}
    bool frame(const WindowFrame&) override {
      if (!written_) written_ = static_cast<bool>(std::ofstream(ready_) << "ready\n");
      return !fs::exists(stop_);
    }
    std::optional<std::chrono::milliseconds> repaint_after() const override { return 100ms; }

   private:
    const char* ready_;
    const char* stop_;
    bool written_ = false;
  };
  WindowOptions options;
  options.title = "blank";
  auto st = run_window(options, [&](WindowContext&) { return std::make_unique<Blank>(ready, stop); });
  ASSERT_TRUE(st.has_value()) << st.error().full();
}

bool have(const char* program) { return platform::find_program(program).has_value(); }

std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

void write_png(const fs::path& p, const image::Image& img) {
  fs::create_directories(p.parent_path());
  auto png = image::encode_png(img);
  ASSERT_TRUE(png.has_value());
  lumivista::test::write_file(p, *png);
}

// An 800 x 600 photo in one colour and a 210 x 210 black-and-white QR-like
// checker, so each shows up unmistakably in the screenshot.
void make_fixture_album(const fs::path& data) {
  image::Image photo = image::Image::filled(800, 600, 4, 255);
  for (size_t i = 0; i < photo.pixel_count(); ++i) {
    photo.data[i * 4 + 0] = 220, photo.data[i * 4 + 1] = 40, photo.data[i * 4 + 2] = 40;
  }
  image::Image qr = image::Image::filled(210, 210, 4, 255);
  for (uint32_t y = 0; y < 210; ++y) {
    for (uint32_t x = 0; x < 210; ++x) {
      if (((x / 10) + (y / 10)) % 2 == 0) std::fill_n(qr.at(x, y), 3, uint8_t{0});
    }
  }
  fs::path albums = data / "LumiVista" / "albums";
  AlbumManifest m;
  m.album_id = "fixture";
  m.album_name = "시험 앨범";
  m.album_qr_file = "album_qr.png";
  for (const char* f : {"one.png", "two.png"}) {
    AlbumItem item;
    item.file = f;
    m.items.push_back(item);
  }
  ASSERT_TRUE(write_album_manifest(albums, m).has_value());
  write_png(albums / "fixture" / "one.png", photo);
  write_png(albums / "fixture" / "two.png", photo);
  write_png(albums / "fixture" / "album_qr.png", qr);
}

using lumivista::test::count_in;
using lumivista::test::Pixel;
using lumivista::test::pixel;
using lumivista::test::brightness;

struct WindowSize {
  int width, height;
};

class KioskWindow : public ::testing::TestWithParam<WindowSize> {};

// The slide's layout in points, as the Parts give it for the window's size in
// points; the screenshot in pixels, at height / 1000 pixels per point.
TEST_P(KioskWindow, ScreenshotShowsHeaderPhotoWithQrAndCounter) {
  if (!have("xvfb-run") || !have("Xvfb") || !have("import")) GTEST_SKIP() << "xvfb-run and ImageMagick are needed";
  const auto size = GetParam();
  lumivista::test::TempDir tmp("lv-kiosk-window");
  make_fixture_album(tmp / "pd");
  fs::path shot = tmp / "shot.png";
  fs::path script = tmp / "run.sh";
  // The child's pid is known to the script that started it; only it is
  // stopped, and only when it does not end on its own.
  lumivista::test::write_file(script, R"(set -u
"$1" --gtest_also_run_disabled_tests --gtest_filter=KioskWindowChild.DISABLED_Run >"$2/child.log" 2>&1 &
pid=$!
i=0
while [ ! -f "$2/ready" ] && [ $i -lt 300 ]; do
  kill -0 $pid 2>/dev/null || break
  sleep 0.1; i=$((i+1))
done
status=0
if [ -f "$2/ready" ]; then
  sleep 0.3
  import -window root "$2/shot.png" || status=5
else
  status=4
fi
touch "$2/stop"
i=0
while kill -0 $pid 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
kill -0 $pid 2>/dev/null && kill $pid
wait $pid || status=${status:-6}
exit $status
)");
  platform::Command cmd("xvfb-run");
  cmd.arg("-a").arg("-s").arg(fmt::format("-screen 0 {}x{}x24", size.width, size.height)).arg("sh");
  cmd.arg(script.string()).arg(self_exe()).arg(tmp.path().string());
  cmd.set_env("LUMIVISTA_KIOSK_CHILD_DATA", (tmp / "pd").string());
  cmd.set_env("LUMIVISTA_KIOSK_CHILD_READY", (tmp / "ready").string());
  cmd.set_env("LUMIVISTA_KIOSK_CHILD_STOP", (tmp / "stop").string());
  auto out = platform::run(cmd, 90s);
  ASSERT_TRUE(out.has_value()) << out.error().full();
  std::string child_log = lumivista::test::read_file(tmp / "child.log");
  ASSERT_TRUE(out->status.success()) << out->status.code_text() << "\n" << out->stderr_bytes << child_log;
  EXPECT_NE(child_log.find("슬라이드쇼: 2 장 (사진+QR 쌍) 구성"), std::string::npos) << child_log;

  auto bytes = atomic_file::read(shot, image::kMaxPictureFileBytes);
  ASSERT_TRUE(bytes.has_value());
  fs::path keep = fs::path(LUMIVISTA_BIN_DIR).parent_path() / "test-output" / "kiosk" /
                  fmt::format("{}x{}", size.width, size.height) / "slideshow-qr.png";
  fs::create_directories(keep.parent_path());
  lumivista::test::write_file(keep, *bytes);
  auto img = image::decode(*bytes);
  ASSERT_TRUE(img.has_value()) << img.error().full();
  ASSERT_EQ(img->width, uint32_t(size.width));
  ASSERT_EQ(img->height, uint32_t(size.height));

  const float ppp = std::max(1.0f, size.height / 1000.0f);
  auto px = [&](float points) { return uint32_t(std::lround(points * ppp)); };
  const float width_pt = size.width / ppp;
  // The panel below the 170-point header, less its 8-point margins.
  const float W = width_pt - 16, H = 1000 - 170 - 16;
  const float s = std::min(W / 800, 0.65f * H / 600);
  const float photo_w = 800 * s, photo_h = 600 * s;
  const float photo_x = 8 + (W - photo_w) / 2, photo_y = 178;
  const float qr_side = 0.3f * H, qr_y = photo_y + photo_h + 0.02f * H, qr_x = 8 + (W - qr_side) / 2;

  // Header, 170 points: dark, with the white brand text in its middle.
  EXPECT_GT(count_in(*img, 0, 0, size.width, px(170), [](Pixel p) { return brightness(p) < 20; }),
            uint32_t(size.width) * px(170) / 2);
  EXPECT_GT(count_in(*img, 0, px(8), size.width, px(162), [](Pixel p) { return brightness(p) > 230; }),
            size_t(2000 * ppp * ppp / 2));
  // The photo fills its rectangle and stays out of the header.
  auto red = [](Pixel p) { return p.r > 200 && p.g < 70 && p.b < 70; };
  uint32_t x0 = px(photo_x) + 3, y0 = px(photo_y) + 3, x1 = px(photo_x + photo_w) - 3, y1 = px(photo_y + photo_h) - 3;
  EXPECT_EQ(count_in(*img, x0, y0, x1, y1, red), size_t(x1 - x0) * (y1 - y0));
  EXPECT_FALSE(red(pixel(*img, size.width / 2, px(170) - 4)));
  EXPECT_FALSE(red(pixel(*img, size.width / 2, px(photo_y + photo_h) + 4)));
  // The QR image below it, 0.3 of the panel's height square, centred.
  uint32_t q0 = px(qr_x) + 3, q1 = px(qr_x + qr_side) - 3, r0 = px(qr_y) + 3, r1 = px(qr_y + qr_side) - 3;
  size_t area = size_t(q1 - q0) * (r1 - r0);
  EXPECT_GT(count_in(*img, q0, r0, q1, r1, [](Pixel p) { return brightness(p) < 30; }), area / 3);
  EXPECT_GT(count_in(*img, q0, r0, q1, r1, [](Pixel p) { return brightness(p) > 225; }), area / 3);
  // The counter "1 / 2" in light grey 10 points above the bottom, centred.
  uint32_t cy0 = px(1000 - 8 - 10 - 18), cy1 = px(1000 - 8 - 8);
  EXPECT_GT(count_in(*img, size.width / 2 - px(30), cy0, size.width / 2 + px(30), cy1,
                     [](Pixel p) { return brightness(p) > 60; }),
            size_t(30 * ppp));
  EXPECT_EQ(count_in(*img, 0, cy0, size.width / 2 - px(40), cy1, [](Pixel p) { return brightness(p) > 60; }), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, KioskWindow, ::testing::Values(WindowSize{1080, 1920}, WindowSize{600, 1000}),
                         [](const auto& info) { return fmt::format("{}x{}", info.param.width, info.param.height); });

}  // namespace
}  // namespace lumivista::gui
