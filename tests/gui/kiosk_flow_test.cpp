// The visitor's and the operator's ways through the kiosk model, frame by
// frame with a fake clock: slideshow, gallery, preview, print and its
// outcome from the queue folders; corner gesture, PIN, settings and power menu.
#include "common/log.hpp"
#include "config/operator_pin.hpp"
#include "fakes/power_recorder.hpp"
#include "kiosk_fixture.hpp"
#include "gui/power_menu.hpp"
#include "print_queue/queue.hpp"

namespace lumivista::gui::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class KioskFlowTest : public KioskTest {
 protected:
  // An album with one 1152 x 864 photo and an album QR image.
  void SetUp() override {
    AlbumManifest m;
    m.album_id = "a1";
    m.album_name = "봄";
    m.album_qr_file = "qr.png";
    AlbumItem i;
    i.file = "photo.png";
    m.items = {i};
    add_album(m, {});
    write_png(albums() / "a1" / "photo.png", 1152, 864);
    write_png(albums() / "a1" / "qr.png", 40, 40);
    app = make_app();
  }

  // Slideshow tap, then the first card, then "인쇄".
  void print_first_photo() {
    app->update(tap(300, 600));
    ASSERT_EQ(app->screen(), KioskScreen::Gallery);
    app->update(idle());
    GalleryActions card;
    card.card = 0;
    app->apply_gallery_actions(card);
    ASSERT_EQ(app->screen(), KioskScreen::Preview);
    app->update(idle());
    app->queue_print_job();
    ASSERT_EQ(app->screen(), KioskScreen::Printing);
  }

  std::string job_id() const {
    return "kiosk-" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         clock.now().time_since_epoch()).count());
  }
  fs::path pending(const std::string& name) const { return data() / "pending" / name; }

  void frame_after(std::chrono::milliseconds d) {
    advance(d);
    app->update(idle());
  }

  std::unique_ptr<KioskApp> app;
};

TEST_F(KioskFlowTest, APrintedJobEndsInThePrintDoneScreenAndThenTheSlideshow) {
  std::string id = job_id();
  print_first_photo();

  // The print image and its record, as the printer service reads them.
  auto img = image::decode(lumivista::test::read_file(pending(id + ".png"))).value();
  EXPECT_EQ(img.width, 576u);
  EXPECT_EQ(img.height, 432u + 16 + 576);
  auto job = read_queue_job(pending(id + ".json"));
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->job_id, id);
  EXPECT_EQ(job->image_path, pending(id + ".png").string());
  EXPECT_EQ(job->density, 14);

  frame_after(3s);
  EXPECT_EQ(app->screen(), KioskScreen::Printing);
  EXPECT_EQ(app->status_text(), "인쇄 대기 중...");
  EXPECT_FLOAT_EQ(app->print_progress(), 0.2f);

  // A worker claims the record, then files it under done with the image.
  auto claim = claim_job(pending(id + ".json"), "p1");
  ASSERT_EQ(claim.kind, ClaimResult::Kind::Claimed);
  frame_after(3s);
  EXPECT_EQ(app->status_text(), "프린터 전송 중...");
  EXPECT_FLOAT_EQ(app->print_progress(), 0.8f);
  fs::create_directories(data() / "done");
  ASSERT_TRUE(move_claim_to_done(claim.claim, pending(id + ".png"), data() / "done").has_value());
  frame_after(100ms);
  EXPECT_EQ(app->screen(), KioskScreen::PrintDone);
  EXPECT_EQ(app->print_flow().done_text(), "인쇄 완료!");
  EXPECT_FALSE(app->print_flow().failed());

  frame_after(5s);
  EXPECT_EQ(app->screen(), KioskScreen::PrintDone);
  frame_after(1ms);
  EXPECT_EQ(app->screen(), KioskScreen::Slideshow);
}

// The next visitor's tap on the slideshow opens the gallery, not the
// preview of the photo the last one printed.
TEST_F(KioskFlowTest, TheGalleryEnteredAfterAPrintOpensNoPreviewOfItsOwn) {
  std::string id = job_id();
  print_first_photo();
  fs::create_directories(data() / "done");
  for (const char* ext : {".json", ".png"}) fs::rename(pending(id + ext), data() / "done" / (id + ext));
  frame_after(100ms);
  ASSERT_EQ(app->screen(), KioskScreen::PrintDone);
  frame_after(5001ms);
  ASSERT_EQ(app->screen(), KioskScreen::Slideshow);
  app->update(tap(300, 600));
  ASSERT_EQ(app->screen(), KioskScreen::Gallery);
  // The gallery's first frame is drawn in the frame of that tap; no card.
  app->apply_gallery_actions(GalleryActions{});
  EXPECT_EQ(app->screen(), KioskScreen::Gallery);
  app->update(idle());
  app->apply_gallery_actions(GalleryActions{});
  EXPECT_EQ(app->screen(), KioskScreen::Gallery);
}

TEST_F(KioskFlowTest, AJobFiledUnderAbortedIsShownAsAFailure) {
  std::string id = job_id();
  print_first_photo();
  auto claim = claim_job(pending(id + ".json"), "p1");
  ASSERT_EQ(claim.kind, ClaimResult::Kind::Claimed);
  ASSERT_TRUE(move_claim_to_aborted(claim.claim, data() / "aborted").has_value());
  log::Capture cap;
  frame_after(1s);
  EXPECT_EQ(app->screen(), KioskScreen::PrintDone);
  EXPECT_TRUE(app->print_flow().failed());
  EXPECT_EQ(app->print_flow().done_text(), "인쇄 실패");
  EXPECT_TRUE(cap.contains("인쇄 실패: " + id));
  frame_after(5001ms);
  EXPECT_EQ(app->screen(), KioskScreen::Slideshow);
}

TEST_F(KioskFlowTest, AReloadKeepsTheSelectionUnderThePreview) {
  app->update(tap(300, 600));
  app->update(idle());
  GalleryActions card;
  card.card = 0;
  app->apply_gallery_actions(card);
  ASSERT_EQ(app->screen(), KioskScreen::Preview);
  app->reload_flag()->set(true);
  frame_after(1s);
  EXPECT_EQ(app->screen(), KioskScreen::Preview);
  EXPECT_EQ(app->selected_image_path(), albums() / "a1" / "photo.png");
  app->queue_print_job();
  EXPECT_TRUE(fs::exists(pending(job_id() + ".json")));
}

TEST_F(KioskFlowTest, APrintWithoutAJobReturnsToTheSlideshowWithAMessage) {
  // A reload after the photo left the cache drops the selection under the preview.
  print_first_photo();
  frame_after(1s);
  fs::remove(albums() / "a1" / "photo.png");
  app->reload_gallery();
  app->set_screen(KioskScreen::Preview);
  log::Capture cap;
  std::string id = job_id();
  app->queue_print_job();
  EXPECT_TRUE(cap.contains("인쇄 요청: 선택된 이미지 없음"));
  EXPECT_FALSE(fs::exists(pending(id + ".json")));
  app->update(idle());
  EXPECT_EQ(app->screen(), KioskScreen::PrintDone);
  EXPECT_EQ(app->print_flow().done_text(), "인쇄 요청 실패");
  frame_after(5001ms);
  EXPECT_EQ(app->screen(), KioskScreen::Slideshow);
}

TEST_F(KioskFlowTest, TheOperatorReachesTheSettingsSavesAPrintModeAndRestarts) {
  DisplaySettings s;
  s.pin_hash = hash_operator_pin("4321", 1000).value();
  save_settings(s);
  for (int i = 0; i < 5; ++i) {
    advance(500ms);
    app->update(tap(10, 10));
  }
  ASSERT_EQ(app->screen(), KioskScreen::AdminPin);

  app->press_pin_key("9");
  app->press_pin_key("OK");
  EXPECT_EQ(app->screen(), KioskScreen::AdminPin);
  EXPECT_EQ(app->pin_input(), "");
  for (auto k : {"4", "3", "2", "1"}) app->press_pin_key(k);
  EXPECT_EQ(PinPad::masked(app->pin_input()), "****");
  app->press_pin_key("OK");
  ASSERT_EQ(app->screen(), KioskScreen::Settings);

  app->update(idle());
  EXPECT_EQ(app->settings_print_mode(), PrintMode::Race);
  app->select_print_mode(PrintMode::WideOnly);
  EXPECT_EQ(DisplaySettings::load().print_mode, PrintMode::WideOnly);
  EXPECT_NE(lumivista::test::read_file(display_settings_path()).find("\"print_mode\": \"WideOnly\""), std::string::npos);
  EXPECT_EQ(app->settings_print_mode(), PrintMode::WideOnly);
  // The settings panel has no idle time-out.
  frame_after(10min);
  EXPECT_EQ(app->screen(), KioskScreen::Settings);

  lumivista::test::PowerRecorder recorder;
  lumivista::test::ScopedEnv store("LUMIVISTA_WINLOGON_STORE", (tmp_.path() / "winlogon").c_str());
  run_power_button(PowerButton::Reboot);
  auto call = recorder.wait_for_call();
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(*call, (std::vector<std::string>{"/r", "/t", "3", "/c", "LumiVista 재부팅"}));

  app->close_settings();
  EXPECT_EQ(app->screen(), KioskScreen::Slideshow);
}

TEST_F(KioskFlowTest, ATapThatChangesTheScreenIsNotAlsoATapOnTheNewOne) {
  app->update(tap(250, 500));
  ASSERT_EQ(app->screen(), KioskScreen::Gallery);
  EXPECT_EQ(app->view_tap(), std::nullopt);  // the slideshow's tap, not a card's
  app->update(tap(250, 500));
  EXPECT_EQ(app->view_tap(), (Vec2{250, 500}));
  // The fifth corner tap opens the PIN pad and presses nothing on it.
  for (int i = 0; i < 4; ++i) app->update(tap(10, 10));
  EXPECT_EQ(app->view_tap(), (Vec2{10, 10}));
  app->update(tap(10, 10));
  ASSERT_EQ(app->screen(), KioskScreen::AdminPin);
  EXPECT_EQ(app->view_tap(), std::nullopt);
}

TEST_F(KioskFlowTest, GalleryAndSettingsDrawOnWithoutInputOnlyWhileSomethingIsComing) {
  // The recorded gallery loader is gone at once: nothing more will arrive.
  app->set_screen(KioskScreen::Gallery);
  EXPECT_EQ(app->repaint_after(), std::nullopt);
  // A loader still running keeps the thumbnails coming in.
  std::optional<ImageSender> kept;
  KioskApp::Deps deps;
  deps.clock = &clock;
  deps.textures = &textures;
  deps.services = recording_services();
  deps.services.start_gallery_loader = [&](ImageSender tx, std::vector<ThumbnailJob>) { kept.emplace(std::move(tx)); };
  deps.data_folder = data();
  auto loading = create_kiosk_app(std::move(deps), make_shared_flag());
  loading->set_screen(KioskScreen::Gallery);
  EXPECT_EQ(loading->repaint_after(), 100ms);
  kept.reset();
  EXPECT_EQ(loading->repaint_after(), std::nullopt);

  // The settings panel draws for a moment after a tap, so its drop-down list can open.
  app->set_screen(KioskScreen::Settings);
  EXPECT_EQ(app->repaint_after(), std::nullopt);
  app->update(tap(500, 400));
  EXPECT_EQ(app->repaint_after(), 100ms);
  advance(1s);
  EXPECT_EQ(app->repaint_after(), std::nullopt);
}

TEST_F(KioskFlowTest, CancelLeavesThePinPadEmpty) {
  for (int i = 0; i < 5; ++i) app->update(tap(10, 10));
  ASSERT_EQ(app->screen(), KioskScreen::AdminPin);
  app->press_pin_key("1");
  app->cancel_pin();
  EXPECT_EQ(app->screen(), KioskScreen::Slideshow);
  EXPECT_EQ(app->pin_input(), "");
}

}  // namespace
}  // namespace lumivista::gui::test
