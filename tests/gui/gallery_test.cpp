// The gallery and preview screens of the kiosk model: albums and photos from
// the album cache, thumbnails, the saved album choice, a card opening the
// preview, the help-image alternation and the zoom gestures.
#include <algorithm>

#include "common/log.hpp"
#include "common/text.hpp"
#include "kiosk_fixture.hpp"

namespace lumivista::gui::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stands in for what the view reports after a frame. Only the one field is set; an empty name is
// the button for all albums, which is not the same as no tap.
GalleryActions album_tap(std::string name) {
  GalleryActions a;
  a.album = std::move(name);
  return a;
}
GalleryActions card_tap(size_t i) {
  // The index refers to gallery_items, the list the cards are drawn from.
  GalleryActions a;
  a.card = i;
  return a;
}
GalleryActions back_tap() {
  GalleryActions a;
  a.back = true;
  return a;
}

class GalleryTest : public KioskTest {
 protected:
  // The fixture's services, with the gallery loader recorded as well.
  std::unique_ptr<KioskApp> make_gallery_app() {
    // The gallery is loaded while the app is being created, so albums and settings must be in
    // place before this is called.
    KioskApp::Deps deps;
    deps.clock = &clock;
    deps.textures = &textures;
    deps.services = recording_services();
    // Keeps the jobs and the sender and decodes nothing. A test can then send pictures itself, in
    // the order and number it wants. Both lists grow together, so the same index belongs to the
    // same load.
    deps.services.start_gallery_loader = [this](ImageSender tx, std::vector<ThumbnailJob> jobs) {
      gallery_jobs.push_back(std::move(jobs));
      gallery_senders.push_back(std::move(tx));
    };
    deps.data_folder = data();
    return create_kiosk_app(std::move(deps), make_shared_flag());
  }

  // Three albums: "2024 봄" (a.jpg with its own QR, b.jpg without, a missing
  // file), "Wedding" (w.jpg) and "Wedding Party" (p.jpg), plus one without items.
  void add_albums() {
    // The second list names the files that are really created. ghost.jpg is missing from it, so
    // the album lists three photos but only two can be shown.
    add_album(album("a2024", "2024 봄", {item("a.jpg", "a_qr.png"), item("b.jpg"), item("ghost.jpg")}, "album_qr.png"),
              {"a.jpg", "a_qr.png", "b.jpg", "album_qr.png"});
    add_album(album("w1", "Wedding", {item("w.jpg")}), {"w.jpg"});
    add_album(album("w2", "Wedding Party", {item("p.jpg")}), {"p.jpg"});
    add_album(album("e0", "Empty", {}), {});
  }

  std::vector<std::string> photo_names(const KioskApp& app) {
    std::vector<std::string> out;
    // Writes each photo as its name, with "+" and the QR file if it has one, so one comparison
    // covers both. The names are sorted because the tests do not depend on the order of the
    // albums.
    for (const auto& i : app.gallery().gallery_items) {
      std::string n = i.photo_path.filename().string();
      if (i.qr_path) n += "+" + i.qr_path->filename().string();
      out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  void set_code(std::string code, QrMode mode = QrMode::Album) {
    // Loads first so that the other settings keep their values when the file is written back. An
    // app that is already running is not told about it.
    DisplaySettings s = DisplaySettings::load();
    s.album_code = std::move(code);
    s.qr_mode = mode;
    save_settings(s);
  }

  // One Gallery frame and the view's report of it.
  void gallery_frame(KioskApp& app, GalleryActions actions) {
    // The update comes first, as in a real frame: the view is drawn from the updated state, and
    // its taps are applied afterwards.
    app.update(idle());
    app.apply_gallery_actions(actions);
  }

  std::vector<std::vector<ThumbnailJob>> gallery_jobs;
  std::vector<ImageSender> gallery_senders;
};

// The code is trimmed and then looked for inside both id and name: "2024" and "a20" hit the id
// a2024, "봄" hits its name, and "Wedding" finds two albums. The QR mode decides what goes with a
// photo: Album gives the album's image, Each only the photo's own, and Both prefers the photo's
// own and falls back to the album's.
TEST_F(GalleryTest, TheFilterTrimmedPicksAlbumsByIdOrNameWhileEveryAlbumKeepsItsButton) {
  add_albums();
  struct Case {
    std::string code;
    QrMode mode;
    std::vector<std::string> photos;
  };
  for (const auto& c : std::vector<Case>{
           {"", QrMode::Off, {"a.jpg", "b.jpg", "p.jpg", "w.jpg"}},
           {"  2024 ", QrMode::Album, {"a.jpg+album_qr.png", "b.jpg+album_qr.png"}},
           {"a20", QrMode::Each, {"a.jpg+a_qr.png", "b.jpg"}},
           {"봄", QrMode::Both, {"a.jpg+a_qr.png", "b.jpg+album_qr.png"}},
           {"Wedding", QrMode::Album, {"p.jpg", "w.jpg"}},  // a substring test
           {"nothing", QrMode::Album, {}},
       }) {
    SCOPED_TRACE(c.code);
    set_code(c.code, c.mode);
    log::Capture cap;
    auto app = make_gallery_app();
    EXPECT_EQ(photo_names(*app), c.photos);
    EXPECT_TRUE(cap.contains(fmt::format("갤러리: {} 개 앨범 이미지 로드", c.photos.size())));
    EXPECT_EQ(app->gallery().album_filter, std::string(text::trim(c.code)));
    // Counts the buttons, which the filter must not touch: four each time, with the empty album
    // among them.
    EXPECT_EQ(app->gallery().album_entries.size(), 4u);
    // The loader gets the same list, in the same order.
    ASSERT_FALSE(gallery_jobs.empty());
    // Fatal, so that the loop below cannot run past the end of the shorter list.
    ASSERT_EQ(gallery_jobs.back().size(), app->gallery().gallery_items.size());
    for (size_t i = 0; i < gallery_jobs.back().size(); ++i) {
      // A finished picture comes back with nothing but its index, so a different order here would
      // put thumbnails on the wrong cards.
      EXPECT_EQ(gallery_jobs.back()[i].image_path, app->gallery().gallery_items[i].photo_path);
    }
  }
  // The last case saved a filter that matches nothing, and still each album has its button.
  auto app = make_gallery_app();
  std::vector<std::string> labels;
  for (const auto& e : app->gallery().album_entries) labels.push_back(e.label());
  std::sort(labels.begin(), labels.end());
  // The number counts the items listed in the album, so "2024 봄" shows 3 although one of its files
  // is missing.
  EXPECT_EQ(labels, (std::vector<std::string>{"2024 봄 (3)", "Empty (0)", "Wedding (1)", "Wedding Party (1)"}));
}

TEST_F(GalleryTest, WithoutAlbumsTheGalleryIsEmptyAndSaysWhy) {
  auto app = make_gallery_app();
  EXPECT_TRUE(app->gallery().gallery_items.empty());
  EXPECT_TRUE(app->gallery().album_entries.empty());
  EXPECT_EQ(app->gallery().empty_text(), "이미지가 없습니다.\n앨범을 동기화하세요.");
  // A state that has never been loaded says that it is loading; the hint to synchronise appears
  // only once a load has found nothing.
  EXPECT_EQ(GalleryState{}.empty_text(), "이미지 로딩 중...");
}

TEST_F(GalleryTest, ThumbnailsArriveFiveAFrameAndOnlyOnGalleryFrames) {
  std::vector<AlbumItem> items;
  std::vector<std::string> files;
  for (int i = 0; i < 7; ++i) {
    items.push_back(item(fmt::format("p{}.png", i)));
    files.push_back(fmt::format("p{}.png", i));
  }
  add_album(album("big", "Big", items), files);
  auto app = make_gallery_app();
  // A reference into the vector, valid only as long as no further load adds another sender.
  auto& tx = gallery_senders.back();
  // Nine messages in all: seven photos, one QR image and one index out of range. At five a frame,
  // the first Gallery frame takes photos 0 to 4 and the second takes the remaining four.
  for (size_t i = 0; i < 7; ++i) tx.send(LoadedImage{i, image::Image::filled(8, 8, 4, 1), false});
  // The last field marks a QR image, so this one must fill qr_thumbnail of item 1 and leave its
  // photo alone.
  tx.send(LoadedImage{1, image::Image::filled(8, 8, 4, 1), true});
  tx.send(LoadedImage{99, image::Image::filled(8, 8, 4, 1), false});  // beyond the list: dropped

  app->update(idle());  // the slideshow takes nothing from the gallery's channel
  EXPECT_EQ(app->gallery().gallery_items[0].thumbnail, nullptr);
  app->set_screen(KioskScreen::Gallery);
  app->update(idle());
  EXPECT_EQ(app->gallery().gallery_items[4].thumbnail->name(), "gallery_4");
  // The sixth message has to wait for the next frame, which keeps the work done in one frame
  // bounded.
  EXPECT_EQ(app->gallery().gallery_items[5].thumbnail, nullptr);
  app->update(idle());
  app->update(idle());
  EXPECT_EQ(app->gallery().gallery_items[6].thumbnail->name(), "gallery_6");
  EXPECT_EQ(app->gallery().gallery_items[1].qr_thumbnail->name(), "gallery_1_qr");
  EXPECT_EQ(app->gallery().gallery_items[2].qr_thumbnail, nullptr);
  EXPECT_EQ(app->gallery().gallery_items[3].label(), "p3");
}

TEST_F(GalleryTest, AnAlbumChoiceIsSavedByNameAndReloadsGalleryAndSlideshow) {
  add_albums();
  set_code("w1");
  auto app = make_gallery_app();
  app->set_screen(KioskScreen::Gallery);
  // The saved code is an id here, but choosing an album saves its name. Both have to highlight the
  // right button.
  const auto& entries = app->gallery().album_entries;
  auto w1 = std::find_if(entries.begin(), entries.end(), [](const AlbumEntry& e) { return e.album_id == "w1"; });
  auto w2 = std::find_if(entries.begin(), entries.end(), [](const AlbumEntry& e) { return e.album_id == "w2"; });
  ASSERT_NE(w1, entries.end());
  EXPECT_TRUE(app->gallery().is_selected(*w1));  // by its id
  EXPECT_FALSE(app->gallery().all_selected());

  // The loads made at start are counted first, so that exactly one more of each can be expected
  // after the tap.
  size_t gallery_loads = gallery_jobs.size(), slideshow_loads = loader_jobs.size();
  gallery_frame(*app, album_tap("Wedding"));
  EXPECT_EQ(DisplaySettings::load().album_code, "Wedding");
  EXPECT_EQ(gallery_jobs.size(), gallery_loads + 1);
  EXPECT_EQ(loader_jobs.size(), slideshow_loads + 1);
  EXPECT_EQ(photo_names(*app), (std::vector<std::string>{"p.jpg", "w.jpg"}));
  // The tap has rebuilt the album list, so the iterators found earlier can no longer be used and
  // both albums are looked up again.
  const auto& after = app->gallery().album_entries;
  w1 = std::find_if(after.begin(), after.end(), [](const AlbumEntry& e) { return e.album_id == "w1"; });
  w2 = std::find_if(after.begin(), after.end(), [](const AlbumEntry& e) { return e.album_id == "w2"; });
  EXPECT_TRUE(app->gallery().is_selected(*w1));
  // The highlight needs the whole name while the filter takes any part of it: photos of both
  // albums are shown, but just one button is lit.
  EXPECT_FALSE(app->gallery().is_selected(*w2));  // only "Wedding" is highlighted

  // The empty name clears the filter and brings back all four photos. The screen stays on the
  // gallery until the back button is used.
  gallery_frame(*app, album_tap(""));
  EXPECT_TRUE(app->gallery().all_selected());
  EXPECT_EQ(app->gallery().gallery_items.size(), 4u);
  EXPECT_EQ(app->screen(), KioskScreen::Gallery);
  gallery_frame(*app, back_tap());
  EXPECT_EQ(app->screen(), KioskScreen::Slideshow);
}

TEST_F(GalleryTest, ACardOpensThePreviewAndBackReturnsWithoutASelection) {
  add_album(album("a", "A", {item("one.png", "one_qr.png"), item("two.png")}), {"one.png", "one_qr.png", "two.png"});
  // With Each, only a photo's own QR image counts, so the second photo has none to show.
  set_code("", QrMode::Each);
  auto app = make_gallery_app();
  app->update(tap(300, 500));  // the slideshow's tap opens the gallery
  ASSERT_EQ(app->screen(), KioskScreen::Gallery);

  gallery_frame(*app, card_tap(0));
  EXPECT_EQ(app->screen(), KioskScreen::Preview);
  EXPECT_EQ(app->selected_image_path(), albums() / "a" / "one.png");
  EXPECT_EQ(app->selected_qr_path(), albums() / "a" / "one_qr.png");
  ASSERT_NE(app->preview().photo_texture, nullptr);
  EXPECT_EQ(app->preview().photo_texture->name(), "preview_image");
  ASSERT_NE(app->preview().qr_texture, nullptr);
  EXPECT_EQ(app->preview().qr_texture->name(), "preview_qr");
  // No help image is set, so the preview has nothing to alternate with.
  EXPECT_EQ(app->preview().help_texture, nullptr);
  EXPECT_EQ(app->preview().zoom, 1.0f);

  app->update(idle());
  EXPECT_EQ(app->preview_shows(), PreviewShows::Photo);
  app->preview_back();
  EXPECT_EQ(app->screen(), KioskScreen::Gallery);
  app->update(idle());
  // Checked after a further Gallery frame, by which time the selection must be gone.
  EXPECT_EQ(app->selected_image_path(), std::nullopt);

  // The second photo has no QR image: the previous one does not linger.
  gallery_frame(*app, card_tap(1));
  EXPECT_EQ(app->preview().qr_texture, nullptr);
  EXPECT_EQ(app->selected_qr_path(), std::nullopt);
}

TEST_F(GalleryTest, AnUndecodablePhotoShowsNoImageInsteadOfThePreviousOne) {
  add_album(album("a", "A", {item("good.png"), item("bad.png")}), {"good.png"});
  // The file exists, so the photo keeps its card; the failure comes only when the preview tries to
  // decode it.
  lumivista::test::write_file(albums() / "a" / "bad.png", "broken");
  auto app = make_gallery_app();
  app->set_screen(KioskScreen::Gallery);
  gallery_frame(*app, card_tap(0));
  ASSERT_NE(app->preview().photo_texture, nullptr);
  app->preview_back();
  gallery_frame(*app, card_tap(1));
  EXPECT_EQ(app->screen(), KioskScreen::Preview);
  // The old texture must be dropped even though no new one takes its place, or the visitor would
  // see a photo that was not chosen.
  EXPECT_EQ(app->preview().photo_texture, nullptr);
  app->update(idle());
  EXPECT_EQ(app->preview_shows(), PreviewShows::Nothing);
}

TEST(GalleryGridMeasures, CardsShareTheWidthDownToTheirMinimum) {
  // The width falls no lower than 120, even with just 200 to share. In both cases the image side
  // is half the card less 8: 120 / 2 - 8 = 52 and 300 / 2 - 8 = 142.
  EXPECT_EQ(gallery_grid(200).card_width, 120.0f);
  EXPECT_EQ(gallery_grid(200).image_side, 52.0f);
  EXPECT_EQ(gallery_grid(672).card_width, 300.0f);
  EXPECT_EQ(gallery_grid(672).image_side, 142.0f);
}

TEST_F(GalleryTest, ThePhotoAndTheHelpImageTakeTurnsWhileThePreviewIsShown) {
  add_album(album("a", "A", {item("one.png")}), {"one.png"});
  write_png(data() / "help_images" / "help.png", 10, 20);
  DisplaySettings s;
  s.help_image_filename = "help.png";
  save_settings(s);
  auto app = make_gallery_app();
  app->set_screen(KioskScreen::Gallery);
  gallery_frame(*app, card_tap(0));
  ASSERT_NE(app->preview().help_texture, nullptr);
  EXPECT_EQ(app->preview().help_texture->name(), "preview_help_image");
  // The preview asks to be redrawn every half second, so the picture can change without anyone
  // touching the screen.
  EXPECT_EQ(app->repaint_after(), std::chrono::milliseconds(500));

  struct Step {
    std::chrono::milliseconds after;
    PreviewShows shows;
  };
  // The steps add up on the fake clock. The photo stays for 5 s, so it is still there at 4999 ms
  // and gone at 5000 ms. The help image stays for 3 s and ends in the same way, at 2999 ms plus 1
  // ms.
  for (auto [after, shows] : {Step{4999ms, PreviewShows::Photo}, Step{1ms, PreviewShows::Help},
                              Step{2999ms, PreviewShows::Help}, Step{1ms, PreviewShows::Photo}}) {
    advance(after);
    app->update(idle());
    EXPECT_EQ(app->preview_shows(), shows) << after.count();
  }
  // The help image is drawn without zoom or pan, the photo with them.
  app->update(idle());
  FrameInput pinch = idle();
  pinch.zoom_delta = 2.0f;
  app->update(pinch);
  // Applies the input of the last update, so the pinch has to be passed to update() first.
  app->apply_preview_gestures(false, false);
  Vec2 origin{0, 0}, avail{600, 600};
  auto photo = layout_preview(app->preview(), PreviewShows::Photo, origin, avail);
  auto help = layout_preview(app->preview(), PreviewShows::Help, origin, avail);
  EXPECT_FLOAT_EQ(photo.image.w, 1200.0f);  // 4 x 3 fitted to 600 wide, zoomed twice
  // The help image is 10 x 20 and fits 600 x 600 at 300 x 600. With the zoom of 2 applied it would
  // be 1200 high.
  EXPECT_FLOAT_EQ(help.image.h, 600.0f);
  EXPECT_FLOAT_EQ(help.image.y, 0.0f);  // from the top of the space below the buttons
}

TEST(PreviewGestures, ZoomStaysInItsRangeAndADoubleTapResetsTheView) {
  std::chrono::steady_clock::time_point t{};
  PreviewState p;
  reset_preview_view(p, t);
  FrameInput in;
  // A pinch multiplies the zoom, so 1 x 100 would give 100 and is held at 5.
  in.zoom_delta = 100.0f;
  apply_preview_gestures(p, in, false, false, t);
  EXPECT_EQ(p.zoom, 5.0f);
  in = FrameInput{};
  in.scroll_y = -300;  // 1 - 3: far below the minimum
  apply_preview_gestures(p, in, false, false, t);
  EXPECT_EQ(p.zoom, 0.5f);
  in = FrameInput{};
  // Scrolling by 100 gives a factor of 1 + 1 = 2, which takes the zoom from 0.5 back to 1.
  in.scroll_y = 100;
  apply_preview_gestures(p, in, false, false, t);
  EXPECT_FLOAT_EQ(p.zoom, 1.0f);
  in = FrameInput{};
  in.drag_delta = {12, -4};
  apply_preview_gestures(p, in, false, false, t);
  EXPECT_EQ(p.pan, (Vec2{0, 0}));  // a drag elsewhere does not pan
  // The same drag again, now with the flag saying that it is on the image. The pan grows by the
  // full movement.
  apply_preview_gestures(p, in, true, false, t);
  EXPECT_EQ(p.pan, (Vec2{12, -4}));
  p.showing_help = true;
  // A double tap also brings the photo back and restarts the clock at the time of the tap, so the
  // photo gets its full time before the help image returns.
  apply_preview_gestures(p, FrameInput{}, false, true, t + 1s);
  EXPECT_EQ(p.zoom, 1.0f);
  EXPECT_EQ(p.pan, (Vec2{0, 0}));
  EXPECT_FALSE(p.showing_help);
  EXPECT_EQ(p.switched_at, t + 1s);
}

TEST(PreviewLayoutMeasures, TheQrImageSitsBelowThePhotoUnaffectedByZoom) {
  auto photo = std::make_shared<Texture>("p", 200, 100);
  auto qr = std::make_shared<Texture>("q", 50, 100);
  PreviewState p;
  p.photo_texture = photo;
  p.qr_texture = qr;
  p.zoom = 2.0f;
  p.pan = {10, 0};
  auto l = layout_preview(p, PreviewShows::Photo, Vec2{8, 100}, Vec2{400, 1000});
  // A = 700; s = min(400/200, 700/100) = 2; zoomed 2: 800 x 400 around (8+200+10, 100+350).
  EXPECT_FLOAT_EQ(l.image.w, 800.0f);
  // The centre is 8 + 200 + the pan of 10 = 218, which puts the left edge at -182. The layout lets
  // a zoomed photo reach beyond the space and does not push it back.
  EXPECT_FLOAT_EQ(l.image.x, 218.0f - 400.0f);
  EXPECT_FLOAT_EQ(l.image.y, 450.0f - 200.0f);
  ASSERT_TRUE(l.qr.has_value());
  // q = 250; t = min(250/100, 250/50) = 2.5: 125 x 250 around (208, 100+700+125).
  EXPECT_FLOAT_EQ(l.qr->w, 125.0f);
  EXPECT_FLOAT_EQ(l.qr->h, 250.0f);
  // Centred on 208 and not 218: the pan of 10 moves only the photo, just as the zoom of 2 left the
  // QR image's size alone.
  EXPECT_FLOAT_EQ(l.qr->x, 208.0f - 62.5f);
  EXPECT_FLOAT_EQ(l.qr->y, 925.0f - 125.0f);
}

}  // namespace
}  // namespace lumivista::gui::test
