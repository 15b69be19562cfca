// The real lumivista-splash.exe on a private Xvfb: its screen with an image,
// its end once a (stub) display program runs, Escape, and no display at all.
// The program is copied into a temporary folder, as it looks for its image
// beside itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>

#include "common/atomic_file.hpp"
#include "image_proc/image.hpp"
#include "support/child_process.hpp"
#include "support/screen_pixels.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace lumivista::splash {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kTitle = "LumiVista Splash";

class SplashWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_programs({"Xvfb", "import", "xdotool"})) GTEST_SKIP() << "Xvfb, ImageMagick and xdotool are needed";
    fs::copy_file(fs::path(LUMIVISTA_BIN_DIR) / "lumivista-splash.exe", exe_);
  }

  std::unique_ptr<test::ChildProcess> start_splash(const std::string& display) {
    return std::make_unique<test::ChildProcess>(
        std::vector<std::string>{exe_.string()},
        std::vector<std::pair<std::string, std::string>>{{"DISPLAY", display}, {"NO_COLOR", "1"}}, dir_.path(),
        dir_ / "splash.log");
  }

  test::TempDir dir_{"lv-splash-window"};
  fs::path exe_ = dir_ / "lumivista-splash.exe";
};

using lumivista::test::count_in;
using Rgb = lumivista::test::Pixel;

bool red(Rgb p) { return p.r > 200 && p.g < 60 && p.b < 60; }
bool white(Rgb p) { return p.r > 200 && p.g > 200 && p.b > 200; }
bool black(Rgb p) { return p.r < 10 && p.g < 10 && p.b < 10; }

size_t lines_starting_with(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) n += line.starts_with(prefix) ? 1 : 0;
  return n;
}

TEST_F(SplashWindowTest, ImageCentredAtTheTopCaptionBelowOnBlackThenEscape) {
  image::Image photo = image::Image::filled(400, 300, 4, 255);
  for (size_t i = 0; i < photo.pixel_count(); ++i) photo.data[i * 4 + 1] = photo.data[i * 4 + 2] = 0;
  test::write_file(dir_ / "splash.png", image::encode_png(photo).value());
  test::Xvfb x(dir_.path());
  ASSERT_TRUE(x.running()) << test::read_file(dir_ / "xvfb.log");
  auto splash = start_splash(x.display());
  ASSERT_TRUE(splash->wait_for_output("splash 이미지 로드됨", 60s)) << splash->output();
  auto window = test::wait_for_window(x.display(), kTitle, 60s);
  ASSERT_TRUE(window) << splash->output();
  EXPECT_EQ(window->width, 1080);
  EXPECT_EQ(window->height, 1920);
  // Without a window manager full screen shows only as the size; the
  // taskbar hint is set on the window itself.
  auto states = test::window_states(x.display(), window->id);
  EXPECT_NE(std::find(states.begin(), states.end(), "_NET_WM_STATE_SKIP_TASKBAR"), states.end());

  // The first frames may not be painted yet: take shots until the image shows.
  fs::path shot = dir_ / "shot.png";
  std::optional<image::Image> img;
  test::eventually(
      [&] {
        if (!test::screenshot(x.display(), shot)) return false;
        auto bytes = atomic_file::read(shot, image::kMaxPictureFileBytes);
        if (!bytes) return false;
        auto decoded = image::decode(*bytes);
        if (!decoded || decoded->width != 1080 || decoded->height != 1920) return false;
        img = image::to_rgba(*decoded);
        return count_in(*img, 340, 0, 740, 300, red) == 400u * 300;
      },
      60s);
  ASSERT_TRUE(img);
  fs::create_directories("screenshots");
  fs::copy_file(shot, "screenshots/splash.png", fs::copy_options::overwrite_existing);

  // The image at its own size (never enlarged), centred at the top edge.
  EXPECT_EQ(count_in(*img, 340, 0, 740, 300, red), 400u * 300);
  EXPECT_EQ(count_in(*img, 0, 0, 1080, 1920, red), 400u * 300);
  // The caption in white below the 40-point gap, centred; black elsewhere.
  EXPECT_EQ(count_in(*img, 0, 300, 1080, 340, white), 0u);
  size_t caption = count_in(*img, 0, 340, 1080, 560, white);
  EXPECT_GT(caption, 5000u);
  size_t left = count_in(*img, 0, 340, 540, 560, white), right = count_in(*img, 540, 340, 1080, 560, white);
  EXPECT_LT(std::abs(double(left) - double(right)) / double(caption), 0.25) << left << " " << right;
  EXPECT_EQ(count_in(*img, 0, 600, 1080, 1920, [](Rgb p) { return !black(p); }), 0u);
  EXPECT_EQ(count_in(*img, 0, 0, 340, 300, [](Rgb p) { return !black(p); }), 0u);

  ASSERT_TRUE(test::run_x_client(x.display(), {"xdotool", "key", "Escape"}));
  EXPECT_EQ(splash->wait(30s), 0) << splash->output();
  std::string out = splash->output();
  EXPECT_NE(out.find("INFO lumivista_splash: lumivista-splash 시작"), std::string::npos) << out;
  EXPECT_NE(out.find("lumivista_splash: splash 이미지: " + (dir_ / "splash.png").string()), std::string::npos) << out;
  EXPECT_NE(out.find("lumivista_splash: ESC — 사용자 강제 종료"), std::string::npos) << out;
  EXPECT_EQ(out.find("lumivista-splash 종료: "), std::string::npos) << out;
}

TEST_F(SplashWindowTest, ClosesThreeSecondsAfterTheDisplayProgramStarts) {
  test::Xvfb x(dir_.path());
  ASSERT_TRUE(x.running()) << test::read_file(dir_ / "xvfb.log");
  auto splash = start_splash(x.display());
  ASSERT_TRUE(test::wait_for_window(x.display(), kTitle, 60s)) << splash->output();
  ASSERT_TRUE(splash->wait_for_output("splash 이미지 없음 — 텍스트만 표시", 10s)) << splash->output();

  // A program whose image name is the display program's.
  fs::copy_file("/bin/sleep", dir_ / "lumivista-display.exe");
  auto started = std::chrono::steady_clock::now();
  test::ChildProcess display({(dir_ / "lumivista-display.exe").string(), "60"}, {}, dir_.path(), dir_ / "display.log");
  ASSERT_TRUE(display.started());
  auto status = splash->wait(60s);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(status, 0) << splash->output();
  std::string out = splash->output();
  auto seen = out.find("INFO lumivista_splash: display 프로세스 감지 — 3s 후 종료");
  auto closed = out.find("INFO lumivista_splash: lumivista-splash 종료: display ready + 3s");
  ASSERT_NE(seen, std::string::npos) << out;
  ASSERT_NE(closed, std::string::npos) << out;
  EXPECT_LT(seen, closed);
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 10s) << "about 3.5 s expected";
}

// Without a display the program ends at once, which makes it the place to
// see the log filter and colours it starts with.
TEST_F(SplashWindowTest, WithoutADisplayOneErrorLineAndExitOne) {
  struct Case {
    std::optional<std::string> filter;
    std::string no_color;
    bool start_line;
    bool coloured;
  };
  const Case cases[] = {
      {std::nullopt, "1", true, false},
      {"warn", "1", false, false},
      {"lumivista_splash=loud", "1", true, false},  // does not parse: "info"
      {"\xff\xfe", "1", true, false},               // not text: "info"
      {std::nullopt, "", true, false},              // colours only on a terminal, not into a file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter.value_or("(unset)") + " NO_COLOR=" + c.no_color);
    std::vector<std::string> argv{"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "SDL_VIDEODRIVER"};
    if (!c.filter) argv.insert(argv.end(), {"-u", "LUMIVISTA_LOG"});
    argv.push_back(exe_.string());
    std::vector<std::pair<std::string, std::string>> env{{"NO_COLOR", c.no_color}};
    if (c.filter) env.emplace_back("LUMIVISTA_LOG", *c.filter);
    fs::remove(dir_ / "splash.log");
    test::ChildProcess splash(argv, env, dir_.path(), dir_ / "splash.log");
    EXPECT_EQ(splash.wait(60s), 1) << splash.output();
    std::string out = splash.output();
    EXPECT_EQ(lines_starting_with(out, "Error: "), 1u) << out;
    EXPECT_EQ(out.find("lumivista-splash 시작") != std::string::npos, c.start_line) << out;
    EXPECT_EQ(out.find("\x1b[") != std::string::npos, c.coloured) << out;
  }
}

}  // namespace
}  // namespace lumivista::splash
