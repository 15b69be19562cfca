// The slideshow model: the slide list from the album cache and settings, the
// loader hand-off, the slide timer, its texts and the layout of a slide.
#include <algorithm>

#include "common/log.hpp"
#include "kiosk_fixture.hpp"
#include "support/descriptors_taken.hpp"

namespace lumivista::gui::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> names(const std::vector<Slide>& slides, const fs::path& base) {
  std::vector<std::string> out;
  for (const auto& s : slides) {
    std::string n = s.path.lexically_relative(base).string();
    if (s.qr_path) n += "+" + s.qr_path->lexically_relative(base).string();
    out.push_back(n);
  }
  return out;
}

struct QrCase {
  QrMode mode;
  bool album_qr_exists;
  std::vector<std::string> expected;
};

class SlideQr : public KioskTest, public ::testing::WithParamInterface<QrCase> {};

// Item a.jpg has its own QR, b.jpg has none, c.jpg names a QR file that is
// missing, and ghost.jpg itself is missing.
TEST_P(SlideQr, QrModeChoosesEachSlidesQrImage) {
  const auto& c = GetParam();
  DisplaySettings s;
  s.qr_mode = c.mode;
  save_settings(s);
  std::vector<std::string> files = {"a.jpg", "a_qr.png", "b.jpg", "c.jpg"};
  if (c.album_qr_exists) files.push_back("album_qr.png");
  add_album(album("A1", "봄", {item("a.jpg", "a_qr.png"), item("b.jpg"), item("c.jpg", "c_qr.png"), item("ghost.jpg")},
                  "album_qr.png"),
            files);
  auto app = make_app();
  EXPECT_EQ(names(app->slideshow().slides, albums() / "A1"), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SlideQr,
    ::testing::Values(QrCase{QrMode::Off, true, {"a.jpg", "b.jpg", "c.jpg"}},
                      QrCase{QrMode::Album, true, {"a.jpg+album_qr.png", "b.jpg+album_qr.png", "c.jpg+album_qr.png"}},
                      QrCase{QrMode::Album, false, {"a.jpg", "b.jpg", "c.jpg"}},
                      QrCase{QrMode::Each, true, {"a.jpg+a_qr.png", "b.jpg", "c.jpg"}},
                      QrCase{QrMode::Both, true, {"a.jpg+a_qr.png", "b.jpg+album_qr.png", "c.jpg+album_qr.png"}},
                      QrCase{QrMode::Both, false, {"a.jpg+a_qr.png", "b.jpg", "c.jpg"}}),
    [](const auto& info) {
      return std::string(enum_name(info.param.mode)) + (info.param.album_qr_exists ? "WithAlbumQr" : "WithoutAlbumQr");
    });

TEST_F(KioskTest, AlbumCodeSelectsAlbumsByIdOrNameAndFallsBackToEveryImage) {
  add_album(album("2024-spring", "봄", {item("s.jpg")}), {"s.jpg"});
  add_album(album("x9", "Wedding 2024", {item("w.jpg")}), {"w.jpg"});
  add_album(album("other", "가을", {item("o.jpg")}), {"o.jpg", "nested/deep.PNG", "notes.txt"});

  struct Case {
    const char* code;
    std::vector<std::string> expected;
  };
  for (const auto& c : {Case{"", {"2024-spring/s.jpg", "other/o.jpg", "x9/w.jpg"}},
                        Case{"   ", {"2024-spring/s.jpg", "other/o.jpg", "x9/w.jpg"}},
                        Case{" 2024 ", {"2024-spring/s.jpg", "x9/w.jpg"}},
                        Case{"Wedding", {"x9/w.jpg"}},
                        Case{"wedding", {"2024-spring/s.jpg", "other/nested/deep.PNG", "other/o.jpg", "x9/w.jpg"}}}) {
    SCOPED_TRACE(c.code);
    DisplaySettings s;
    s.album_code = c.code;
    save_settings(s);
    log::Capture cap;
    auto app = make_app();
    auto got = names(app->slideshow().slides, albums());
    // Listing order is the file system's; compare as sets.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.expected);
    bool fallback = std::string_view(c.code) == "wedding";
    EXPECT_EQ(cap.contains("슬라이드쇼 폴백: 4 개 이미지 (매니페스트 없음)"), fallback);
    EXPECT_TRUE(cap.contains(fmt::format("슬라이드쇼: {} 장 (사진+QR 쌍) 구성", fallback ? 0 : got.size())));
  }
}

// The fallback scan shows only what lies in the albums folder: a linked
// folder or picture that leads out of it shows nothing, one that leads to a
// folder inside it is seen once.
TEST_F(KioskTest, TheFallbackScanShowsNothingALinkLeadsToOutsideTheAlbumsFolder) {
  const fs::path outside = data() / "elsewhere";  // beside the albums folder
  write_png(outside / "private.jpg");
  write_png(albums() / "kept" / "a.jpg");
  fs::create_symlink(outside, albums() / "linked-out");
  fs::create_symlink(outside / "private.jpg", albums() / "kept" / "linked.jpg");
  fs::create_symlink(albums() / "kept", albums() / "linked-in");
  log::Capture cap;
  auto app = make_app();
  auto got = names(app->slideshow().slides, albums());
  ASSERT_EQ(got.size(), 1u) << fmt::format("{}", fmt::join(got, " "));
  EXPECT_TRUE(got[0] == "kept/a.jpg" || got[0] == "linked-in/a.jpg") << got[0];
  EXPECT_TRUE(cap.contains("슬라이드쇼 폴백: 1 개 이미지 (매니페스트 없음)"));
}

TEST_F(KioskTest, ItemFilesAreFoundInTheFolderNamedAfterTheManifestsId) {
  // The manifest sits in a folder of another name; its files are under the id.
  auto m = album("real", "앨범", {item("p.jpg"), item("../escape.jpg")});
  fs::create_directories(albums() / "renamed");
  lumivista::test::write_file(albums() / "renamed" / "manifest.json", m.to_json_text());
  write_png(albums() / "real" / "p.jpg");
  write_png(albums() / "escape.jpg");
  auto app = make_app();
  EXPECT_EQ(names(app->slideshow().slides, albums()), std::vector<std::string>{"real/p.jpg"});
}

TEST_F(KioskTest, HelpImageIsAddedLastWithoutQr) {
  DisplaySettings s;
  s.help_image_filename = "help.png";
  s.qr_mode = QrMode::Both;
  save_settings(s);
  write_png(data() / "help_images" / "help.png");
  log::Capture cap;
  auto app = make_app();
  // Only the help image: no album and nothing for the fallback.
  EXPECT_EQ(names(app->slideshow().slides, data()), std::vector<std::string>{"help_images/help.png"});
  EXPECT_TRUE(cap.contains("슬라이드쇼: 안내 이미지 추가됨 (help.png)"));

  add_album(album("A", "a", {item("a.jpg")}, "q.png"), {"a.jpg", "q.png"});
  s.help_image_filename = "../LumiVista/help_images/help.png";  // not one file name: ignored
  save_settings(s);
  app = make_app();
  EXPECT_EQ(names(app->slideshow().slides, data()), std::vector<std::string>{"albums/A/a.jpg+albums/A/q.png"});
}

TEST_F(KioskTest, LoaderGetsOneJobPerSlideAndAtMostFiveImagesAreTakenPerFrame) {
  DisplaySettings s;
  s.qr_mode = QrMode::Album;
  save_settings(s);
  add_album(album("A", "a", {item("1.jpg"), item("2.jpg"), item("3.jpg")}, "q.png"),
            {"1.jpg", "2.jpg", "3.jpg", "q.png"});
  auto app = make_app();
  ASSERT_EQ(loader_jobs.size(), 1u);
  const auto& jobs = loader_jobs[0];
  ASSERT_EQ(jobs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(jobs[i].index, i);
    EXPECT_EQ(jobs[i].image_path, albums() / "A" / fmt::format("{}.jpg", i + 1));
    EXPECT_EQ(jobs[i].qr_path, albums() / "A" / "q.png");
  }

  const auto& ss = app->slideshow();
  EXPECT_EQ(ss.empty_text(), "이미지 로딩 중...");
  EXPECT_EQ(ss.counter_text(), "1 / 3");
  ASSERT_TRUE(deliver(0, false, 400, 300));
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(deliver(i, true, 50, 50));
  ASSERT_TRUE(deliver(1, false));
  ASSERT_TRUE(deliver(7, false));  // beyond the list: dropped
  ASSERT_TRUE(deliver(2, false));
  app->update(idle());
  EXPECT_EQ(textures.created,
            (std::vector<std::string>{"slide_0_photo", "slide_0_qr", "slide_1_qr", "slide_2_qr", "slide_1_photo"}));
  EXPECT_EQ(ss.loading_text(), "로딩 2/3");
  ASSERT_TRUE(ss.slides[0].texture);
  EXPECT_EQ(ss.slides[0].texture->width(), 400u);
  app->update(idle());
  EXPECT_EQ(textures.created.size(), 6u);
  EXPECT_EQ(textures.created.back(), "slide_2_photo");
  EXPECT_EQ(ss.loading_text(), std::nullopt);
  EXPECT_EQ(ss.slides[2].qr_texture->name(), "slide_2_qr");

  // A reload drops the old receiver: the old loader's next send fails and
  // none of its pictures reach the new list. The slides still in the list
  // keep the pictures they have, so no loader is needed for them.
  ImageSender old = senders.back();
  app->reload_slideshow();
  EXPECT_FALSE(old.send(LoadedImage{0, image::Image::filled(2, 2, 4, 0), false}));
  EXPECT_EQ(loader_jobs.size(), 1u);
  EXPECT_EQ(ss.loaded_photos(), 3u);
}

// A reload that cannot list the album cache for the moment (no descriptor
// left; without a settings file, whose read then opens nothing) tells
// nothing of the albums: the slideshow and the gallery keep what they show,
// and the next reload check reads the cache again without being asked.
TEST_F(KioskTest, AReloadThatCannotListTheAlbumsForTheMomentKeepsWhatIsShownAndTriesAgain) {
  add_album(album("A1", "봄", {item("a.jpg"), item("b.jpg")}), {"a.jpg", "b.jpg"});
  auto app = make_app();
  const auto shown = names(app->slideshow().slides, albums());
  ASSERT_EQ(shown.size(), 2u);
  ASSERT_EQ(app->gallery().gallery_items.size(), 2u);
  add_album(album("B2", "여름", {item("c.jpg")}), {"c.jpg"});

  log::Capture cap;
  app->reload_flag()->set(true);
  advance(1s);
  {
    lumivista::test::AllDescriptorsTaken taken;
    ASSERT_EQ(taken.error(), EMFILE);
    app->update(idle());
  }
  EXPECT_EQ(names(app->slideshow().slides, albums()), shown);
  EXPECT_EQ(app->gallery().gallery_items.size(), 2u);
  EXPECT_EQ(app->gallery().album_entries.size(), 1u);
  EXPECT_TRUE(cap.contains("슬라이드쇼: 앨범을 읽을 수 없어 보이던 2 장 유지: Too many open files"))
      << fmt::format("{}", fmt::join(cap.messages(), "\n"));

  advance(1s);
  app->update(idle());
  auto now_shown = names(app->slideshow().slides, albums());
  std::sort(now_shown.begin(), now_shown.end());
  EXPECT_EQ(now_shown, (std::vector<std::string>{"A1/a.jpg", "A1/b.jpg", "B2/c.jpg"}));
  EXPECT_EQ(app->gallery().gallery_items.size(), 3u);
  EXPECT_EQ(app->gallery().album_entries.size(), 2u);
  EXPECT_TRUE(cap.contains("앨범을 다시 읽음: 슬라이드쇼/갤러리 리로드됨"));
}

// Album "A" of photos 0.jpg to (n-1).jpg without QR images, shown every
// `interval_secs`.
class SlideWindowTest : public KioskTest {
 protected:
  std::vector<AlbumItem> numbered_album(int n, int interval_secs) {
    DisplaySettings s;
    s.slideshow_interval_secs = interval_secs;
    s.qr_mode = QrMode::Off;
    save_settings(s);
    std::vector<AlbumItem> items;
    std::vector<std::string> files;
    for (int i = 0; i < n; ++i) {
      items.push_back(item(fmt::format("{}.jpg", i)));
      files.push_back(fmt::format("{}.jpg", i));
    }
    add_album(album("A", "a", items), files);
    return items;
  }
};

// Only the slide on screen and the next two hold pictures, however many
// photos the cache has; a reload keeps the slide on screen current.
TEST_F(SlideWindowTest, OnlyTheSlidesAboutToShowHoldPicturesAndAReloadKeepsThePlace) {
  std::vector<AlbumItem> items = numbered_album(10, 5);
  auto app = make_app();
  const auto& ss = app->slideshow();
  auto loaded = [&] {
    std::vector<size_t> out;
    for (size_t i = 0; i < ss.slides.size(); ++i) {
      if (ss.slides[i].texture) out.push_back(i);
    }
    return out;
  };
  auto deliver_jobs = [&] {
    for (const auto& job : loader_jobs.back()) ASSERT_TRUE(deliver(job.index, false));
    senders.clear();  // that loader is done
    app->update(idle());
  };
  ASSERT_EQ(loader_jobs.size(), 1u);
  EXPECT_EQ(loader_jobs[0].size(), 3u);
  deliver_jobs();
  EXPECT_EQ(loaded(), (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(ss.loading_text(), std::nullopt);

  for (int step = 0; step < 4; ++step) {
    advance(5001ms);
    app->update(idle());
    ASSERT_EQ(loader_jobs.back().size(), 1u);  // the slide that came into view
    deliver_jobs();
  }
  EXPECT_EQ(ss.current, 4u);
  EXPECT_EQ(loaded(), (std::vector<size_t>{4, 5, 6}));
  EXPECT_EQ(ss.slides[4].path, albums() / "A" / "4.jpg");
  // The jobs ask for pictures no larger than the screen.
  EXPECT_EQ(loader_jobs.back()[0].fit, (PixelBox{600, 1000}));

  // A photo added before the current one: the same photo stays on screen,
  // with the pictures it had, and its timer runs on.
  size_t loads = loader_jobs.size();
  items.insert(items.begin(), item("new.jpg"));
  write_png(albums() / "A" / "new.jpg");
  ASSERT_TRUE(write_album_manifest(albums(), album("A", "a", items)).has_value());
  advance(2s);
  app->reload_slideshow();
  EXPECT_EQ(ss.current, 5u);
  EXPECT_EQ(ss.slides[5].path, albums() / "A" / "4.jpg");
  EXPECT_EQ(loaded(), (std::vector<size_t>{5, 6, 7}));
  EXPECT_EQ(loader_jobs.size(), loads);
  advance(3001ms);
  app->update(idle());
  EXPECT_EQ(ss.current, 6u);

  // The photo on screen removed: the place is kept by its position.
  items.erase(items.begin() + 6);  // 5.jpg
  ASSERT_TRUE(write_album_manifest(albums(), album("A", "a", items)).has_value());
  app->reload_slideshow();
  EXPECT_EQ(ss.current, 6u);
  EXPECT_EQ(ss.slides[6].path, albums() / "A" / "6.jpg");
}

// A slideshow faster than its decoder runs one loader at a time: slides that
// come into view meanwhile go to the next loader, once the busy one is done,
// and pictures for slides already gone by are dropped.
TEST_F(SlideWindowTest, AFastSlideshowRunsOneLoaderAtATime) {
  // The shortest interval there is: a second, one step per frame.
  numbered_album(8, 1);
  auto app = make_app();
  const auto& ss = app->slideshow();
  auto indices = [](const std::vector<SlideshowJob>& jobs) {
    std::vector<size_t> out;
    for (const auto& j : jobs) out.push_back(j.index);
    return out;
  };
  ASSERT_EQ(loader_jobs.size(), 1u);
  EXPECT_EQ(indices(loader_jobs[0]), (std::vector<size_t>{0, 1, 2}));

  // Three frames, three steps, while the first loader is still decoding.
  for (int frame = 0; frame < 3; ++frame) {
    advance(1001ms);
    app->update(idle());
  }
  EXPECT_EQ(ss.current, 3u);
  EXPECT_EQ(loader_jobs.size(), 1u);
  EXPECT_TRUE(ss.loading_text().has_value());

  // It delivers what it was given and ends: slides 0 to 2 are gone by.
  for (size_t i : {0, 1, 2}) ASSERT_TRUE(deliver(i, false));
  senders.clear();
  app->update(idle());  // drops the pictures, starts the next loader
  EXPECT_TRUE(textures.created.empty());
  ASSERT_EQ(loader_jobs.size(), 2u);
  EXPECT_EQ(indices(loader_jobs[1]), (std::vector<size_t>{3, 4, 5}));
  for (const auto& slide : ss.slides) EXPECT_FALSE(slide.failed);

  // One more step while that one decodes; its pictures for the slides still
  // in view are kept, and the slide that came into view goes to the next.
  advance(1001ms);
  app->update(idle());
  EXPECT_EQ(ss.current, 4u);
  EXPECT_EQ(loader_jobs.size(), 2u);
  for (size_t i : {3, 4, 5}) ASSERT_TRUE(deliver(i, false));
  senders.clear();
  app->update(idle());
  EXPECT_EQ(textures.created, (std::vector<std::string>{"slide_4_photo", "slide_5_photo"}));
  ASSERT_EQ(loader_jobs.size(), 3u);
  EXPECT_EQ(indices(loader_jobs[2]), (std::vector<size_t>{6}));
}

TEST_F(KioskTest, EmptySlideshowStopsSayingLoadingOnceTheLoaderIsDone) {
  add_album(album("A", "a", {item("video.mp4")}), {"video.mp4"});  // a slide that never decodes
  auto app = make_app();
  ASSERT_EQ(app->slideshow().slides.size(), 1u);
  app->update(idle());
  EXPECT_EQ(app->slideshow().empty_text(), "이미지 로딩 중...");
  senders.clear();  // the loader ended without sending anything
  app->update(idle());
  EXPECT_TRUE(app->slideshow().empty());
  EXPECT_EQ(app->slideshow().empty_text(), "LumiVista — 터치하여 시작");
  EXPECT_EQ(app->slideshow().counter_text(), "1 / 1");
}

TEST_F(KioskTest, SlidesAdvanceOnTheIntervalOneStepPerDrawnFrame) {
  DisplaySettings s;
  s.slideshow_interval_secs = 5;
  save_settings(s);
  add_album(album("A", "a", {item("1.jpg"), item("2.jpg"), item("3.jpg")}), {"1.jpg", "2.jpg", "3.jpg"});
  auto app = make_app();
  const auto& ss = app->slideshow();

  advance(5s);
  app->update(idle());
  EXPECT_EQ(ss.current, 0u) << "exactly the interval does not advance";
  advance(1ms);
  app->update(idle());
  EXPECT_EQ(ss.current, 1u);
  EXPECT_EQ(ss.counter_text(), "2 / 3");

  // The timer does not run on the gallery; coming back steps once.
  app->set_screen(KioskScreen::Gallery);
  advance(60s);
  app->update(idle());
  EXPECT_EQ(ss.current, 1u);
  app->set_screen(KioskScreen::Slideshow);
  app->update(idle());
  EXPECT_EQ(ss.current, 2u);
  app->update(idle());
  EXPECT_EQ(ss.current, 2u);

  // Interval 0 is stored, but a slide still stays a second: never a step
  // on every drawn frame.
  s.slideshow_interval_secs = 0;
  save_settings(s);
  app->reload_flag()->set(true);
  advance(2s);
  app->update(idle());  // the reload keeps the place, then steps
  EXPECT_EQ(ss.current, 0u);
  advance(100ms);
  app->update(idle());
  EXPECT_EQ(ss.current, 0u);
  for (size_t expected : {1u, 2u, 0u}) {
    advance(1001ms);
    app->update(idle());
    EXPECT_EQ(ss.current, expected);
  }
}

TEST_F(KioskTest, ATapAnywhereOnTheSlideshowOpensTheGallery) {
  for (Vec2 p : {Vec2{300, 900}, Vec2{300, 990}, Vec2{5, 5}}) {
    auto app = make_app();
    app->update(tap(p.x, p.y));
    EXPECT_EQ(app->screen(), KioskScreen::Gallery);
  }
  // Under the print overlays the tap is ignored.
  auto app = make_app();
  app->set_screen(KioskScreen::PrintDone);
  app->update(tap(300, 500));
  EXPECT_EQ(app->screen(), KioskScreen::PrintDone);
}

TEST(SlideLayout, CentresThePhotoOrStacksItAboveItsQr) {
  auto l = layout_slide({600, 800}, {1200, 800}, std::nullopt);
  EXPECT_FLOAT_EQ(l.photo.x, 0);
  EXPECT_FLOAT_EQ(l.photo.y, 200);
  EXPECT_FLOAT_EQ(l.photo.w, 600);
  EXPECT_FLOAT_EQ(l.photo.h, 400);
  EXPECT_FALSE(l.qr);

  l = layout_slide({600, 1000}, {1000, 1000}, Vec2{200, 100});
  EXPECT_FLOAT_EQ(l.photo.w, 600);  // min(600/1000, 650/1000)
  EXPECT_FLOAT_EQ(l.photo.h, 600);
  EXPECT_FLOAT_EQ(l.photo.y, 0);
  ASSERT_TRUE(l.qr);
  EXPECT_FLOAT_EQ(l.qr->w, 300);  // 0.3 H across the longer side
  EXPECT_FLOAT_EQ(l.qr->h, 150);
  EXPECT_FLOAT_EQ(l.qr->x, 150);
  EXPECT_FLOAT_EQ(l.qr->y, 620);  // photo + 0.02 H

  l = layout_slide({600, 1000}, {0, 0}, std::nullopt);
  EXPECT_FLOAT_EQ(l.photo.w, 0);
}

}  // namespace
}  // namespace lumivista::gui::test
