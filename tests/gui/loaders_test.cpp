#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "fakes/fake_central_server.hpp"
#include "gui/loaders.hpp"
#include "platform/env.hpp"
#include "support/temp_dir.hpp"

namespace lumivista::gui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Message {
  size_t index;
  uint32_t width, height;
  uint8_t channels;
  bool is_qr;
  bool operator==(const Message&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Message& m) {
  return os << "(" << m.index << ", " << m.width << "x" << m.height << "x" << int(m.channels) << ", "
            << (m.is_qr ? "qr" : "photo") << ")";
}

std::vector<Message> drain(ImageReceiver& rx) {
  std::vector<Message> out;
  while (auto m = rx.try_recv()) out.push_back({m->index, m->image.width, m->image.height, m->image.channels, m->is_qr});
  return out;
}

class Loaders : public ::testing::Test {
 protected:
  // A grey PNG of the given size.
  fs::path png(const std::string& name, uint32_t w, uint32_t h) {
    auto bytes = image::encode_png(image::Image::filled(w, h, 1, 128));
    EXPECT_TRUE(bytes);
    test::write_file(dir / name, *bytes);
    return dir / name;
  }
  test::TempDir dir{"lv-loaders"};
};

// Pictures are kept at most at the screen's size: scaled down to fit the
// job's box, never up; no box keeps the full size.
TEST_F(Loaders, SlideshowSendsPicturesFittedToTheScreenAndTriesTheQrOfAFailedPhoto) {
  std::vector<SlideshowJob> jobs{
      {png("a.png", 640, 480), 4, png("a-qr.png", 120, 120), PixelBox{320, 1000}},
      {dir / "missing.jpg", 7, png("b-qr.png", 90, 90), PixelBox{320, 1000}},
      {png("c.png", 33, 17), 9, std::nullopt, PixelBox{}},
      {png("d.png", 300, 900), 10, std::nullopt, PixelBox{320, 600}},
  };
  test::write_file(dir / "broken.png", "not a picture");
  jobs.push_back({dir / "broken.png", 11, std::nullopt, PixelBox{}});
  auto [tx, rx] = make_image_channel();
  log::Capture capture;

  load_slideshow_images(std::move(tx), jobs);

  EXPECT_EQ(drain(rx), (std::vector<Message>{{4, 320, 240, 4, false},
                                             {4, 120, 120, 4, true},
                                             {7, 90, 90, 4, true},
                                             {9, 33, 17, 4, false},
                                             {10, 200, 600, 4, false}}));
  auto warnings = capture.messages(log::Level::Warn);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with("이미지 로딩 실패: " + (dir / "missing.jpg").string() + " — ")) << warnings[0];
  EXPECT_TRUE(warnings[1].starts_with("이미지 로딩 실패: " + (dir / "broken.png").string() + " — ")) << warnings[1];
  EXPECT_TRUE(rx.disconnected());
}

TEST_F(Loaders, LoaderStopsAtTheFirstUnwantedSend) {
  std::vector<SlideshowJob> jobs{{png("a.png", 8, 8), 0, std::nullopt, {}}, {dir / "missing.jpg", 1, std::nullopt, {}}};
  auto [tx, rx] = make_image_channel();
  { auto gone = std::move(rx); }  // the kiosk reloaded
  log::Capture capture;

  load_slideshow_images(std::move(tx), jobs);

  // The second job was never tried.
  EXPECT_TRUE(capture.messages(log::Level::Warn).empty());
}

TEST(FitInBox, KeepsTheAspectRatio) {
  struct Case {
    uint32_t w, h, box, ew, eh;
  };
  for (const auto& c : {Case{600, 300, 300, 300, 150}, Case{300, 600, 300, 150, 300}, Case{50, 100, 300, 150, 300},
                        Case{300, 300, 300, 300, 300}, Case{4000, 3, 300, 300, 1}, Case{1000, 667, 200, 200, 133}}) {
    EXPECT_EQ(fit_in_box(c.w, c.h, c.box), std::make_pair(c.ew, c.eh)) << c.w << "x" << c.h << " in " << c.box;
  }
}

TEST_F(Loaders, GalleryCountsPositionsOverEveryItemAndSkipsSilently) {
  std::vector<ThumbnailJob> items{
      {png("a.png", 600, 300), std::nullopt},
      {dir / "missing.jpg", png("b-qr.png", 400, 400)},
      {png("c.png", 50, 100), dir / "missing-qr.png"},
  };
  auto [tx, rx] = make_image_channel();
  log::Capture capture;

  load_gallery_thumbnails(std::move(tx), items);

  EXPECT_EQ(drain(rx), (std::vector<Message>{{0, 300, 150, 4, false}, {1, 200, 200, 4, true}, {2, 150, 300, 4, false}}));
  EXPECT_TRUE(capture.records().empty());
}

// The loaders' own lines, without those of the album cache.
std::vector<std::string> loader_lines(const log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    if (r.target == "lumivista::gui::loaders") out.push_back(r.message);
  }
  return out;
}

class AutoAlbumSync : public ::testing::Test {
 protected:
  AutoAlbumSync() { server.base_url = central.base_url(); }
  test::FakeCentralServer central;
  AlbumServer server;
  SharedFlagPtr reload = make_shared_flag(false);
  SharedFlagPtr running = make_shared_flag(true);
};

// A run that changed nothing leaves the screens as they are; one that removed
// an album asks for the reload.
TEST_F(AutoAlbumSync, NoAlbumIsStillASuccessAndReloadsOnlyAChangedCache) {
  central.location_reply("store-1", test::Reply::json(200, R"({"success":true,"albums":[]})"));
  log::Capture capture;

  run_auto_album_sync("store-1", reload, running, server);

  EXPECT_EQ(loader_lines(capture),
            (std::vector<std::string>{"자동 앨범 동기화 시작: location=store-1", "자동 앨범 동기화 완료: 0개"}));
  EXPECT_FALSE(reload->get());
  EXPECT_FALSE(running->get());

  test::write_file(albums_root_dir().value() / "gone" / "0000.jpg", "x");
  running->set(true);
  run_auto_album_sync("store-1", reload, running, server);
  EXPECT_TRUE(reload->get());
  EXPECT_FALSE(running->get());
}

TEST_F(AutoAlbumSync, FailureWarnsAndLeavesTheReloadFlag) {
  central.location_reply("store-1", test::Reply::text(500, "down"));
  log::Capture capture;

  run_auto_album_sync("store-1", reload, running, server);

  auto lines = loader_lines(capture);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("자동 앨범 동기화 실패: ")) << lines[1];
  EXPECT_FALSE(capture.contains("자동 앨범 동기화 완료: 0개"));
  EXPECT_FALSE(reload->get());
  EXPECT_FALSE(running->get());
}

TEST_F(AutoAlbumSync, AlbumsFolderThatCannotBeMadeLogsOnlyTheStart) {
  test::TempDir root("lv-pd");
  test::write_file(root / "LumiVista", "a file where the data folder should be");
  test::ScopedEnv program_data("ProgramData", root.path().c_str());
  log::Capture capture;

  run_auto_album_sync("store-1", reload, running, server);

  EXPECT_EQ(loader_lines(capture), std::vector<std::string>{"자동 앨범 동기화 시작: location=store-1"});
  EXPECT_TRUE(central.requests().empty());
  EXPECT_FALSE(reload->get());
  EXPECT_FALSE(running->get());
}

}  // namespace
}  // namespace lumivista::gui
