// The kiosk model's frame steps with a fake clock: the corner gesture, the
// idle time-out, the once-a-second reload check, the synchronisation timer
// and the repaint requests.
#include "common/log.hpp"
#include "kiosk_fixture.hpp"

namespace lumivista::gui::test {
namespace {

using namespace std::chrono_literals;

// Runs the kiosk model against a fake clock. Each test makes an app, moves the clock with advance
// and passes a FrameInput to update, then reads the screen, the shared flags or the recorded
// synchronisation calls. The time-outs and timers act only inside update, so advance has to come
// before the frame that should notice the time. Most limits are tested in pairs, one frame just
// short of the limit and one at or just past it.
struct TapStep {
  std::chrono::milliseconds after;
  float x, y;
};

struct GestureCase {
  const char* name;
  KioskScreen start;
  std::vector<TapStep> taps;
  KioskScreen expected_screen;
  // Taps still counted after the last step; 0 once the PIN pad has opened, because opening it uses
  // up the count.
  uint8_t expected_taps;
};

class CornerGesture : public KioskTest, public ::testing::WithParamInterface<GestureCase> {};

TEST_P(CornerGesture, CountsTapsInTheTopLeftCorner) {
  const auto& c = GetParam();
  auto app = make_app();
  // A new app already shows the slideshow, so that case runs from the real start state.
  if (c.start != KioskScreen::Slideshow) app->set_screen(c.start);
  for (const auto& t : c.taps) {
    advance(t.after);
    app->update(tap(t.x, t.y));
  }
  EXPECT_EQ(app->screen(), c.expected_screen) << enum_name(app->screen());
  EXPECT_EQ(app->admin_taps(), c.expected_taps);
  if (c.expected_screen == KioskScreen::AdminPin) {
    EXPECT_EQ(app->pin_input(), "");
  }
}

// The last tap at 79, 79 is the furthest whole-number position inside the corner, which ends
// before 80 on both axes.
const std::vector<TapStep> kFiveQuick = {{1s, 10, 10}, {1s, 10, 10}, {1s, 10, 10}, {1s, 10, 10}, {1s, 79, 79}};

// The three seconds apply to the gap between two taps, not to the whole gesture: five taps 3 s
// apart span 12 s and still open the pad. A tap 3001 ms after the last one counts as the first of
// a new series, hence 1, while a tap outside the corner sets the count to 0. GoogleTest needs the
// case names to be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, CornerGesture,
    ::testing::Values(
        GestureCase{"FiveQuickTapsOpenThePinPad", KioskScreen::Gallery, kFiveQuick, KioskScreen::AdminPin, 0},
        // The first corner tap also opens the gallery; the count carries on there.
        GestureCase{"FromTheSlideshowViaTheGallery", KioskScreen::Slideshow, kFiveQuick, KioskScreen::AdminPin, 0},
        GestureCase{"ExactlyThreeSecondsStillCounts", KioskScreen::Settings,
                    {{3s, 5, 5}, {3s, 5, 5}, {3s, 5, 5}, {3s, 5, 5}, {3s, 5, 5}}, KioskScreen::AdminPin, 0},
        GestureCase{"APauseOverThreeSecondsRestartsAtOne", KioskScreen::Gallery,
                    {{1s, 5, 5}, {1s, 5, 5}, {1s, 5, 5}, {1s, 5, 5}, {3001ms, 5, 5}}, KioskScreen::Gallery, 1},
        GestureCase{"ATapElsewhereResets", KioskScreen::Gallery,
                    {{1s, 5, 5}, {1s, 5, 5}, {1s, 5, 5}, {1s, 5, 5}, {1s, 300, 300}, {1s, 5, 5}},
                    KioskScreen::Gallery, 1},
        GestureCase{"XOfEightyIsOutside", KioskScreen::Gallery,
                    {{1s, 5, 5}, {1s, 5, 5}, {1s, 5, 5}, {1s, 5, 5}, {1s, 80, 5}}, KioskScreen::Gallery, 0},
        GestureCase{"YOfEightyIsOutside", KioskScreen::Gallery,
                    {{1s, 5, 5}, {1s, 5, 5}, {1s, 5, 5}, {1s, 5, 5}, {1s, 5, 80}}, KioskScreen::Gallery, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KioskTest, TheDoneScreenAndThePinPadReturnAfterSixtySecondsWithoutInput) {
  for (auto screen : {KioskScreen::PrintDone, KioskScreen::AdminPin}) {
    SCOPED_TRACE(std::string(enum_name(screen)));
    auto app = make_app();
    app->set_screen(screen);
    advance(59s);
    // Without the restart at 59 s, the frame 60 s later would be at 119 s of idle time and would
    // already have left the screen.
    FrameInput held = idle();
    held.pointer_down = true;  // a finger held restarts the idle timer
    app->update(held);
    advance(60s);
    app->update(idle());
    EXPECT_EQ(app->screen(), screen);
    // The limit is strict: exactly 60 s stays, 60.001 s returns to the slideshow.
    advance(1ms);
    app->update(idle());
    EXPECT_EQ(app->screen(), KioskScreen::Slideshow);
  }
}

TEST_F(KioskTest, OtherScreensHaveNoIdleTimeOut) {
  for (auto screen : {KioskScreen::Gallery, KioskScreen::Preview, KioskScreen::Printing, KioskScreen::Settings}) {
    auto app = make_app();
    app->set_screen(screen);
    advance(600s);
    app->update(idle());
    EXPECT_EQ(app->screen(), screen) << enum_name(screen);
  }
}

TEST_F(KioskTest, ReloadFlagIsLookedAtAtMostOnceASecond) {
  DisplaySettings s;
  s.slideshow_interval_secs = 5;
  save_settings(s);
  auto flag = make_shared_flag();
  // Lives for the whole test, so reload_count gives the running total, while cap below sees only
  // what is logged after it is made.
  log::Capture reloads;
  auto app = make_app(flag);
  auto reload_count = [&] {
    auto m = reloads.messages();
    return std::count(m.begin(), m.end(), "웹 설정 변경 감지 → 슬라이드쇼/갤러리 리로드");
  };

  flag->set(true);
  advance(999ms);
  app->update(idle());
  EXPECT_TRUE(flag->get()) << "checked before a whole second had passed";

  // Saved after the app has read the value 5, so an interval of 7 s below proves that the reload
  // reads the settings file again.
  s.slideshow_interval_secs = 7;
  save_settings(s);
  log::Capture cap;
  advance(1ms);
  app->update(idle());
  EXPECT_FALSE(flag->get());
  EXPECT_EQ(reload_count(), 1);
  EXPECT_TRUE(cap.contains("웹 설정 변경 감지 → 슬라이드쇼/갤러리 리로드"));
  EXPECT_EQ(app->slideshow().interval, 7s);

  // Set again within the same second: handled on the first frame after it.
  advance(200ms);
  flag->set(true);
  // The last check was at 1000 ms; 200 + 799 ms puts this frame at 1999 ms, one millisecond short
  // of the next.
  advance(799ms);
  app->update(idle());
  EXPECT_TRUE(flag->get());
  advance(1ms);
  app->update(idle());
  EXPECT_FALSE(flag->get());
  EXPECT_EQ(reload_count(), 2);

  // A clear flag reloads nothing.
  advance(5s);
  app->update(idle());
  EXPECT_EQ(reload_count(), 2);
}

TEST_F(KioskTest, SyncTimerStartsOneSynchronisationPerDueInterval) {
  DisplaySettings s;
  s.sync_interval_secs = 30;
  s.location = "seoul-1";
  save_settings(s);
  auto flag = make_shared_flag();
  auto app = make_app(flag);

  advance(29'999ms);
  app->update(idle());
  EXPECT_TRUE(sync_calls.empty());
  advance(1ms);
  app->update(idle());
  ASSERT_EQ(sync_calls.size(), 1u);
  EXPECT_EQ(sync_calls[0].location, "seoul-1");
  // The app sets the running flag before it calls the service. The recorder never clears it, so
  // this synchronisation counts as running until the test does so.
  EXPECT_TRUE(sync_calls[0].running_when_started);
  // The service gets the app's own flag objects, so what a synchronisation sets there is seen by
  // later frames.
  EXPECT_EQ(sync_calls[0].reload_flag, flag);
  EXPECT_EQ(sync_calls[0].sync_running, app->sync_running());

  // Still running at the next due interval: nothing new starts, but the
  // timer restarts.
  advance(30s);
  app->update(idle());
  EXPECT_EQ(sync_calls.size(), 1u);
  // Stands in for the synchronisation ending. The timer restarted at 60 s, so the frame at 89 s
  // starts nothing and the one at 90 s does.
  app->sync_running()->set(false);
  advance(29s);
  app->update(idle());
  EXPECT_EQ(sync_calls.size(), 1u);
  advance(1s);
  app->update(idle());
  EXPECT_EQ(sync_calls.size(), 2u);
}

TEST_F(KioskTest, SyncTimerStartsNothingWithoutIntervalOrLocation) {
  DisplaySettings s;
  s.sync_interval_secs = 0;
  s.location = "seoul-1";
  save_settings(s);
  auto app = make_app();
  advance(3600s);
  app->update(idle());
  EXPECT_TRUE(sync_calls.empty());

  // An empty location restarts the timer every interval without starting.
  s.sync_interval_secs = 10;
  s.location = "";
  // The reload flag is never set here, so the sync timer has to pick up saved settings without it.
  save_settings(s);
  advance(10s);
  app->update(idle());
  EXPECT_TRUE(sync_calls.empty());
  // A flag left set without a synchronisation would block the later start for busan.
  EXPECT_FALSE(app->sync_running()->get());
  s.location = "busan";
  save_settings(s);
  advance(9s);
  app->update(idle());
  EXPECT_TRUE(sync_calls.empty()) << "the timer had restarted at the empty-location frame";
  advance(1s);
  app->update(idle());
  ASSERT_EQ(sync_calls.size(), 1u);
  EXPECT_EQ(sync_calls[0].location, "busan");
}

TEST_F(KioskTest, ASyncThreadThatCannotStartClearsTheRunningFlag) {
  DisplaySettings s;
  s.sync_interval_secs = 1;
  s.location = "x";
  save_settings(s);
  KioskApp::Deps deps;
  deps.clock = &clock;
  deps.textures = &textures;
  deps.data_folder = data();
  // std::thread reports a failed start with this same exception. It must not escape update, and
  // the running flag set beforehand must be cleared, or later intervals would be skipped.
  deps.services.start_album_sync = [](std::string, SharedFlagPtr, SharedFlagPtr) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  auto app = create_kiosk_app(std::move(deps), make_shared_flag());
  advance(1s);
  app->update(idle());
  EXPECT_FALSE(app->sync_running()->get());
}

TEST_F(KioskTest, RepaintIsRequestedOnlyWhereSomethingMovesWithoutInput) {
  auto app = make_app();
  for (auto screen : {KioskScreen::Slideshow, KioskScreen::Printing, KioskScreen::PrintDone}) {
    app->set_screen(screen);
    EXPECT_EQ(app->repaint_after(), 100ms) << enum_name(screen);
  }
  // The gallery is quiet here because the fixture's gallery loader drops its sender at once, so no
  // thumbnail is awaited.
  for (auto screen : {KioskScreen::Gallery, KioskScreen::Preview, KioskScreen::Settings}) {
    app->set_screen(screen);
    EXPECT_EQ(app->repaint_after(), std::nullopt) << enum_name(screen);
  }
  // The untouched PIN pad asks for the frame that ends it.
  app->set_screen(KioskScreen::AdminPin);
  // The pad ends after more than 60 s, so at 20 s the wait is 60.001 - 20 = 40.001 s. At 61 s the
  // result is 0, not a negative time.
  advance(20s);
  EXPECT_EQ(app->repaint_after(), 40'001ms);
  advance(41s);
  EXPECT_EQ(app->repaint_after(), 0ms);
  app->update(idle());
  EXPECT_EQ(app->screen(), KioskScreen::Slideshow);
}

TEST_F(KioskTest, BrandHeaderOnlyOnSlideshowGalleryAndPreview) {
  auto app = make_app();
  // Walks the enumerators by value, which relies on them running from 0 without gaps; a screen
  // placed after Settings would not be visited.
  for (uint8_t v = 0; v <= static_cast<uint8_t>(KioskScreen::Settings); ++v) {
    auto screen = static_cast<KioskScreen>(v);
    app->set_screen(screen);
    bool expected = screen == KioskScreen::Slideshow || screen == KioskScreen::Gallery || screen == KioskScreen::Preview;
    EXPECT_EQ(app->shows_brand_header(), expected) << enum_name(screen);
  }
}

TEST_F(KioskTest, StartMakesTheDoneAndAlbumsFolders) {
  // No frame is run: creating the app alone has to make both folders.
  auto app = make_app();
  EXPECT_TRUE(std::filesystem::is_directory(data() / "done"));
  EXPECT_TRUE(std::filesystem::is_directory(data() / "albums"));
}

}  // namespace
}  // namespace lumivista::gui::test
