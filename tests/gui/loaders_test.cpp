/*
 * Runs the slideshow and gallery loaders on small files in a temporary folder and checks what they
 * send, what they log and how they take turns at decoding. A test hands the sending end of a
 * channel to a loader and reads the receiving end back as plain values. The turn-taking tests hold
 * a pass of the gate themselves, wait until the expected number of threads is queued, then let the
 * pass die. The album sync tests run against a fake server and judge the sync by its log lines and
 * two shared flags.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "fakes/fake_central_server.hpp"
#include "gui/loaders.hpp"
#include "platform/env.hpp"
#include "support/child_process.hpp"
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

// The cast matters: a uint8_t goes to a stream as a character, so 4 channels would print as a
// control character.
std::ostream& operator<<(std::ostream& os, const Message& m) {
  return os << "(" << m.index << ", " << m.width << "x" << m.height << "x" << int(m.channels) << ", "
            << (m.is_qr ? "qr" : "photo") << ")";
}

// Takes what has arrived and does not wait for more, so it belongs after the loader has returned
// or been joined.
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
  // The indices are not positions in the list, which shows that each message carries its job's own
  // index. For sizes, 640x480 in 320x1000 scales by min(320/640, 1000/480) = 0.5 to 320x240, and
  // 300x900 in 320x600 by 600/900 to 200x600.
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
  // The loader owned the sender and dropped it on return; this is how a reader learns that nothing
  // more will come.
  EXPECT_TRUE(rx.disconnected());
}

TEST_F(Loaders, LoaderStopsAtTheFirstUnwantedSend) {
  // The missing second photo is a tripwire: trying it would log a warning.
  std::vector<SlideshowJob> jobs{{png("a.png", 8, 8), 0, std::nullopt, {}}, {dir / "missing.jpg", 1, std::nullopt, {}}};
  auto [tx, rx] = make_image_channel();
  std::optional<ImageReceiver> kept(std::move(rx));
  // The kiosk reloads while the first picture is decoding.
  auto pass = picture_gate().enter();
  std::thread loader(load_slideshow_images, std::move(tx), jobs);
  // The loader must be queued at the gate before the receiver goes. Dropped earlier, the receiver
  // would stop it before any work, which is a different case.
  ASSERT_TRUE(test::eventually([] { return picture_gate().waiting() == 1; }, 10s));
  kept.reset();
  log::Capture capture;
  { auto done = std::move(pass); }
  loader.join();

  // The second job was never tried.
  EXPECT_TRUE(capture.messages(log::Level::Warn).empty());
}

// The gate serves in the order asked: one that leaves and asks again waits
// behind those already waiting.
TEST(PictureGate, ServesInTheOrderAsked) {
  std::mutex m;
  std::vector<int> order;
  auto pass = picture_gate().enter();
  std::vector<std::thread> waiting;
  // Each thread is started only after the one before is counted as waiting, which fixes the queue
  // as 1, 2.
  for (int id : {1, 2}) {
    waiting.emplace_back([&, id] {
      // Locals die in reverse order, so the mutex is released first and the pass last: the id is
      // recorded while its thread still has the gate.
      auto mine = picture_gate().enter();
      std::lock_guard lock(m);
      order.push_back(id);
    });
    ASSERT_TRUE(test::eventually([&] { return picture_gate().waiting() == size_t(id); }, 10s));
  }
  { auto done = std::move(pass); }
  // This thread asks again right after letting go. A gate without a queue could hand it straight
  // back, and 3 would then come before 1 or 2.
  auto again = picture_gate().enter();
  {
    std::lock_guard lock(m);
    order.push_back(3);
  }
  for (auto& t : waiting) t.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// A loader of a list the kiosk has dropped already begins no work at all.
TEST_F(Loaders, NoWorkBegunForAListNoLongerWanted) {
  auto [tx, rx] = make_image_channel();
  { auto gone = std::move(rx); }
  log::Capture capture;
  load_slideshow_images(std::move(tx), {{dir / "missing.jpg", 0, std::nullopt, {}}});
  EXPECT_TRUE(capture.messages(log::Level::Warn).empty());
  // Nor does it wait for the gate.
  auto [gallery_tx, gallery_rx] = make_image_channel();
  { auto gone = std::move(gallery_rx); }
  std::vector<ThumbnailJob> items{{png("a.png", 8, 8), std::nullopt}};
  // With the gate held here, a loader that asked for it would still be blocked when the ten
  // seconds run out.
  auto pass = picture_gate().enter();
  auto loader = std::async(std::launch::async, load_gallery_thumbnails, std::move(gallery_tx), items);
  EXPECT_EQ(loader.wait_for(10s), std::future_status::ready);
  { auto done = std::move(pass); }
  loader.get();
}

// One picture decodes at a time in the whole program: loaders of both
// screens (a reload's old one among them) and the preview wait while another
// picture is decoding, and carry on once it is done.
TEST_F(Loaders, EveryLoaderAndThePreviewWaitForTheOnePictureDecoding) {
  auto [old_tx, old_rx] = make_image_channel();
  auto [new_tx, new_rx] = make_image_channel();
  auto [gallery_tx, gallery_rx] = make_image_channel();
  auto pass = picture_gate().enter();
  std::vector<std::thread> threads;
  threads.emplace_back(load_slideshow_images, std::move(old_tx),
                       std::vector<SlideshowJob>{{png("old.png", 40, 30), 0, std::nullopt, {}}});
  threads.emplace_back(load_slideshow_images, std::move(new_tx),
                       std::vector<SlideshowJob>{{png("new.png", 40, 30), 0, std::nullopt, {}}});
  threads.emplace_back(load_gallery_thumbnails, std::move(gallery_tx),
                       std::vector<ThumbnailJob>{{png("thumb.png", 40, 30), std::nullopt}});
  std::optional<Result<image::Image>> preview;
  threads.emplace_back([&, path = png("preview.png", 40, 30)] { preview = decode_picture(path, PixelBox{20, 20}); });

  // Four are the two slideshow loaders, the gallery loader and the preview; the checks below mean
  // something only once they are all queued.
  ASSERT_TRUE(test::eventually([] { return picture_gate().waiting() == 4; }, 10s)) << picture_gate().waiting();
  EXPECT_FALSE(old_rx.try_recv() || new_rx.try_recv() || gallery_rx.try_recv());
  EXPECT_FALSE(preview.has_value());
  { auto done = std::move(pass); }
  for (auto& t : threads) t.join();

  EXPECT_EQ(picture_gate().waiting(), 0u);
  EXPECT_EQ(drain(old_rx), (std::vector<Message>{{0, 40, 30, 4, false}}));
  EXPECT_EQ(drain(new_rx), (std::vector<Message>{{0, 40, 30, 4, false}}));
  // Unlike slides, thumbnails are also enlarged: 40x30 becomes 300x225 in a box of 300.
  EXPECT_EQ(drain(gallery_rx), (std::vector<Message>{{0, 300, 225, 4, false}}));
  ASSERT_TRUE(preview && *preview);
  EXPECT_EQ((*preview)->width, 20u);
  EXPECT_EQ((*preview)->height, 15u);
}

TEST(FitInBox, KeepsTheAspectRatio) {
  struct Case {
    uint32_t w, h, box, ew, eh;
  };
  // The longer side takes the box size, also when that enlarges: 50x100 becomes 150x300. The other
  // side becomes a whole number, 667 * 200 / 1000 = 133.4 giving 133, but does not fall to 0: 3 *
  // 300 / 4000 = 0.225 gives 1.
  for (const auto& c : {Case{600, 300, 300, 300, 150}, Case{300, 600, 300, 150, 300}, Case{50, 100, 300, 150, 300},
                        Case{300, 300, 300, 300, 300}, Case{4000, 3, 300, 300, 1}, Case{1000, 667, 200, 200, 133}}) {
    EXPECT_EQ(fit_in_box(c.w, c.h, c.box), std::make_pair(c.ew, c.eh)) << c.w << "x" << c.h << " in " << c.box;
  }
}

TEST_F(Loaders, GalleryCountsPositionsOverEveryItemAndSkipsSilently) {
  // Item 1 sends its QR although the photo is missing, and item 2 still gets index 2. QR images
  // fit a box of 200 and photos one of 300, so 400x400 comes out as 200x200.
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
  // Starts as true, as for a sync under way; the run itself has to clear it, also when it fails.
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

  // A cached folder that the server's empty list does not name: the sync removes it, and that is
  // the change. The running flag is set again because the first run cleared it.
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
  // A plain file holds the name of the data folder, so creating folders below it fails. The run
  // ends before it asks the server.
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
