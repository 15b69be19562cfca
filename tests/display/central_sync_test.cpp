// The real display program, pointed at a fake central server through
// config.toml's [central] base_url, syncs the store's album into the cache
// and shows its photo on the kiosk screen (a private Xvfb, 600 x 1000). A
// visitor opens a photo on the preview; the syncs that follow and find
// nothing new leave the screens alone, and one that brings a new photo
// reloads them without taking the visitor's photo away or moving the
// slideshow from its place.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "config/display_settings.hpp"
#include "fakes/fake_central_server.hpp"
#include "image_proc/image.hpp"
#include "support/child_process.hpp"
#include "support/ports.hpp"
#include "support/screen_pixels.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace lumivista::display {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::Pixel;

std::string photo_png(uint8_t r, uint8_t g, uint8_t b) {
  image::Image img = image::Image::filled(800, 600, 4, 255);
  for (size_t i = 0; i < img.pixel_count(); ++i) img.data[i * 4] = r, img.data[i * 4 + 1] = g, img.data[i * 4 + 2] = b;
  return image::encode_png(img).value();
}

bool is_red(Pixel p) { return p.r > 200 && p.g < 70 && p.b < 70; }
bool is_green(Pixel p) { return p.g > 200 && p.r < 70 && p.b < 70; }

size_t count_lines(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

class DisplayCentralServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_programs({"Xvfb", "xdotool", "import"})) GTEST_SKIP() << "Xvfb, xdotool and import are needed";
  }

  // How many pixels of the screen pass `f`.
  size_t on_screen(bool (*f)(Pixel)) {
    fs::path png = tmp_ / "shot.png";
    if (!test::screenshot(x_->display(), png)) return 0;
    auto img = image::decode(test::read_file(png));
    if (!img) return 0;
    last_shot_ = std::move(*img);
    return test::count_in(last_shot_, 0, 0, last_shot_.width, last_shot_.height, f);
  }
  void keep_shot(const std::string& name) {
    fs::path dir = fs::path(LUMIVISTA_BIN_DIR).parent_path() / "test-output" / "display";
    fs::create_directories(dir);
    test::write_file(dir / (name + ".png"), image::encode_png(last_shot_).value());
  }
  // The preview draws a frame only on input, and the sync timer runs only
  // on drawn frames: a visitor's hand resting on the screen.
  void stir() {
    stir_ = !stir_;
    (void)test::run_x_client(x_->display(), {"xdotool", "mousemove", stir_ ? "300" : "302", "950"});
  }
  void tap(int x, int y) {
    ASSERT_TRUE(test::run_x_client(x_->display(), {"xdotool", "mousemove", std::to_string(x), std::to_string(y),
                                                   "click", "1"}));
  }

  test::TempDir tmp_{"lv-display-central"};
  std::unique_ptr<test::Xvfb> x_;
  image::Image last_shot_;
  bool stir_ = false;
};

TEST_F(DisplayCentralServer, SyncsTheStoresAlbumAndReloadsOnlyWhenItChanged) {
  test::FakeCentralServer central;
  central.location_reply("store-1", test::Reply::json(200, json{{"success", true},
                                                                {"albums", {{{"album_id", "A"}, {"device_sync", 1}}}}}
                                                               .dump()));
  central.album_reply("A", test::Reply::json(200, json{{"success", true},
                                                       {"album", {{"album_name", "시험"}}},
                                                       {"items",
                                                        {{{"id", 1}, {"image_url", "/media/red.png"}},
                                                         {{"id", 2}, {"image_url", "/media/green.png"}}}}}
                                                      .dump()));
  // Later polls: both known, nothing new.
  central.changes_reply("A", test::Reply::json(200, R"({"success":true,"items":[{"id":1},{"id":2}]})"));
  central.media("/media/red.png", test::Reply::text(200, photo_png(220, 40, 40)));
  central.media("/media/green.png", test::Reply::text(200, photo_png(40, 220, 40)));
  central.media("/media/blue.png", test::Reply::text(200, photo_png(40, 40, 220)));

  fs::path data = tmp_ / "pd";
  fs::create_directories(data / "LumiVista");
  test::write_file(tmp_ / "config.toml", test::display_config_toml(test::free_port(), central.base_url()));
  DisplaySettings settings = DisplaySettings::defaults();
  settings.location = "store-1";
  settings.sync_interval_secs = 1;  // the first sync comes one interval after the start
  settings.slideshow_interval_secs = 3600;
  settings.qr_mode = QrMode::Off;
  test::write_file(data / "LumiVista" / "display_settings.json", settings.to_json_text());

  x_ = std::make_unique<test::Xvfb>(tmp_.path(), "600x1000x24");
  ASSERT_TRUE(x_->running());
  // The push-registration service is built in: its proxy is a closed
  // loopback port, so nothing leaves the machine.
  std::string proxy = fmt::format("http://127.0.0.1:{}", test::free_port());
  test::ChildProcess display({(fs::path(LUMIVISTA_BIN_DIR) / "lumivista-display.exe").string(), "--windowed",
                              "--no-backend"},
                             {{"DISPLAY", x_->display()},
                              {"ProgramData", data.string()},
                              {"NO_COLOR", "1"},
                              {"https_proxy", proxy},
                              {"http_proxy", proxy}},
                             tmp_.path(), tmp_ / "display.log");
  ASSERT_TRUE(display.started());
  const std::string reloaded = "웹 설정 변경 감지 → 슬라이드쇼/갤러리 리로드";
  const std::string synced = "자동 앨범 동기화 완료: 1개";

  // The first sync downloads the album, the reload shows its first photo.
  ASSERT_TRUE(test::eventually([&] { return on_screen(is_red) > 584u * 300; }, 60s)) << display.output();
  keep_shot("slideshow");
  EXPECT_EQ(central.stores_queries().front(), "location=store-1");
  EXPECT_EQ(count_lines(display.output(), reloaded), 1u) << display.output();

  // The visitor opens the second photo.
  tap(300, 600);
  std::this_thread::sleep_for(500ms);
  tap(464, 360);
  bool opened = test::eventually([&] { return on_screen(is_green) > 584u * 300; }, 20s);
  if (!opened) keep_shot("failed-preview");
  ASSERT_TRUE(opened) << display.output();
  keep_shot("preview");

  // Two more syncs with nothing new: no reload, the preview stays.
  size_t before = count_lines(display.output(), synced);
  ASSERT_TRUE(test::eventually(
      [&] {
        stir();
        return count_lines(display.output(), synced) >= before + 2;
      },
      30s))
      << display.output();
  EXPECT_EQ(count_lines(display.output(), reloaded), 1u) << display.output();
  EXPECT_GT(on_screen(is_green), 584u * 300);

  // A new photo on the server: the screens reload, the preview keeps its photo.
  central.changes_reply("A", test::Reply::json(200, R"({"success":true,"items":[{"id":3,"image_url":"/media/blue.png"}]})"));
  ASSERT_TRUE(test::eventually(
      [&] {
        stir();
        return count_lines(display.output(), reloaded) == 2;
      },
      30s))
      << display.output();
  central.changes_reply("A", test::Reply::json(200, R"({"success":true,"items":[{"id":3}]})"));
  std::this_thread::sleep_for(1500ms);
  EXPECT_GT(on_screen(is_green), 584u * 300) << "the reload took the visitor's photo away";
  keep_shot("preview-after-reload");
  EXPECT_TRUE(fs::exists(data / "LumiVista" / "albums" / "A" / "img_3.jpg"));
  EXPECT_NE(display.output().find("슬라이드쇼: 3 장 (사진+QR 쌍) 구성"), std::string::npos) << display.output();

  // Back to the slideshow ("< 뒤로", then "< 앨범으로"): the same first photo.
  tap(58, 204);
  std::this_thread::sleep_for(500ms);
  tap(60, 200);
  ASSERT_TRUE(test::eventually([&] { return on_screen(is_red) > 584u * 300; }, 20s)) << display.output();
  keep_shot("slideshow-after-reload");
  EXPECT_EQ(count_lines(display.output(), reloaded), 2u) << display.output();

  display.signal(SIGTERM);
  EXPECT_TRUE(display.wait(20s).has_value());
}

}  // namespace
}  // namespace lumivista::display
