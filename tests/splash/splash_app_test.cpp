// The splash app without a window: the image candidates beside the program,
// the display watch and the lines it logs, with a fake clock and probe.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "fakes/fake_textures.hpp"
#include "image_proc/image.hpp"
#include "splash/splash_app.hpp"
#include "splash/splash_image.hpp"
#include "support/temp_dir.hpp"

namespace lumivista::splash {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Exercises the splash app frame by frame without a window: it loads an image from a temporary
// folder, then steps on a fake clock with a probe the test controls. Creating the app looks for
// the image and uploads it, so files must be in place before make(). After that each step may ask
// the probe, note when the display was first seen and return a reason to close. Log captures
// started after make() leave out the lines about the image.
std::string png(uint32_t w, uint32_t h) { return image::encode_png(image::Image::filled(w, h, 4, 200)).value(); }
// Three channels, against four in the PNG helper, so a loaded JPEG also shows that the result is
// widened to RGBA.
std::string jpeg(uint32_t w, uint32_t h) { return image::encode_jpeg(image::Image::filled(w, h, 3, 90), 90).value(); }

TEST(SplashImage, FirstCandidateThatDecodesByItsExtension) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // name, bytes ("/" makes a folder)
    std::string want;                                          // file shown, empty for none
    std::vector<std::string> warned;                           // files named in warn lines
  };
  const std::string webp_bytes = "RIFF\x10\0\0\0WEBPVP8 ";  // cut short: never read when a PNG comes first
  // The extension picks the decoder, so JPEG data named splash.png fails. A candidate that exists
  // but cannot be read costs one warning and the search goes on; one that is absent is passed over
  // silently.
  const Case cases[] = {
      {"png before webp", {{"splash.png", png(30, 20)}, {"splash.webp", webp_bytes}}, "splash.png", {}},
      {"damaged png, then jpg", {{"splash.png", png(30, 20).substr(0, 60)}, {"splash.jpg", jpeg(16, 8)}},
       "splash.jpg", {"splash.png"}},
      {"png holding jpeg data", {{"splash.png", jpeg(16, 8)}, {"splash.jpeg", jpeg(16, 8)}}, "splash.jpeg",
       {"splash.png"}},
      {"a folder named splash.png", {{"splash.png", "/"}}, "", {"splash.png"}},
      {"nothing there", {}, "", {}},
      {"only a bad webp", {{"splash.webp", webp_bytes}}, "", {"splash.webp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so no file of an earlier one can be picked up.
    test::TempDir dir("lv-splash-img");
    for (const auto& [name, bytes] : c.files) {
      if (bytes == "/") {
        fs::create_directory(dir / name);
      } else {
        test::write_file(dir / name, bytes);
      }
    }
    log::Capture capture;
    auto img = load_splash_image(dir.path());
    if (c.want.empty()) {
      EXPECT_FALSE(img.has_value());
      EXPECT_TRUE(capture.messages(log::Level::Info).empty());
    } else {
      ASSERT_TRUE(img.has_value());
      EXPECT_EQ(img->path, dir / c.want);
      EXPECT_EQ(img->rgba.channels, 4);
      EXPECT_EQ(capture.messages(log::Level::Info), std::vector<std::string>{"splash 이미지: " + (dir / c.want).string()});
    }
    auto warns = capture.messages(log::Level::Warn);
    // Must stop on a mismatch, as the loop below indexes c.warned by the number of warnings.
    ASSERT_EQ(warns.size(), c.warned.size());
    for (size_t i = 0; i < warns.size(); ++i) {
      // The reason after the dash depends on what failed, so the test asks only that there is one.
      std::string prefix = "splash 이미지 로드 실패: " + (dir / c.warned[i]).string() + " — ";
      EXPECT_TRUE(warns[i].starts_with(prefix) && warns[i].size() > prefix.size()) << warns[i];
    }
    for (const auto& r : capture.records()) EXPECT_EQ(r.target, "lumivista_splash");
  }
}

class SplashAppTest : public ::testing::Test {
 protected:
  SplashApp make() {
    SplashDeps deps;
    deps.clock = &clock_;
    // The probe reads display_up_ anew at each call, so a test can start or end the display
    // between frames. It captures this, so the app must not outlive the fixture.
    deps.display_running = [this] {
      ++probes_;
      return display_up_;
    };
    deps.folder = dir_.path();
    return SplashApp(textures_, deps);
  }
  // Frames every 200 ms until one closes; gives its reason and the time.
  std::pair<std::optional<SplashClose>, std::chrono::milliseconds> run(SplashApp& app, std::chrono::milliseconds limit) {
    std::chrono::milliseconds t{0};
    // The time counts from the call of run(), not from the app's creation. A step comes before
    // each advance, so closing in the first frame would give 0 ms.
    while (t <= limit) {
      if (auto r = app.step(false)) return {r, t};
      clock_.advance(200ms);
      t += 200ms;
    }
    return {std::nullopt, t};
  }

  test::TempDir dir_{"lv-splash-app"};
  FakeClock clock_;
  gui::test::FakeTextures textures_;
  bool display_up_ = false;
  int probes_ = 0;
};

TEST_F(SplashAppTest, UploadsTheImageAsSplashImage) {
  test::write_file(dir_ / "splash.png", png(40, 30));
  log::Capture capture;
  SplashApp app = make();
  ASSERT_TRUE(app.texture());
  EXPECT_EQ(textures_.created, std::vector<std::string>{"splash_image"});
  EXPECT_EQ(app.texture()->width(), 40u);
  // The line with the path comes first; this one, after the upload, must be last.
  EXPECT_EQ(capture.messages(log::Level::Info).back(), "splash 이미지 로드됨");
}

TEST_F(SplashAppTest, WithoutAnImageTheCaptionAlone) {
  log::Capture capture;
  SplashApp app = make();
  EXPECT_FALSE(app.texture());
  EXPECT_TRUE(textures_.created.empty());
  // Compares messages of all levels, so a missing image must not cause a warning either.
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"splash 이미지 없음 — 텍스트만 표시"});
}

TEST_F(SplashAppTest, DisplayAlreadyUpClosesThreeWholeSecondsAfterTheFirstFrame) {
  display_up_ = true;
  SplashApp app = make();
  log::Capture capture;
  clock_.advance(100ms);  // the first frame comes a little after creation
  auto [reason, at] = run(app, 10s);
  EXPECT_EQ(reason, SplashClose::DisplayReady);
  // The display is first seen 100 ms after creation and the grace counts from there. At 2800 ms
  // only 2 whole seconds have passed, so the frame at 3000 ms is the one that closes.
  EXPECT_EQ(at, 3000ms);
  EXPECT_EQ(probes_, 1);  // never asked again once seen
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"display 프로세스 감지 — 3s 후 종료",
                                                          "lumivista-splash 종료: display ready + 3s"}));
}

TEST_F(SplashAppTest, ADisplayThatEndsInTheGraceStillCloses) {
  SplashApp app = make();
  clock_.advance(5s);
  display_up_ = true;
  EXPECT_FALSE(app.step(false));
  // The first sighting is kept although the program is gone again, so the grace neither stops nor
  // starts over.
  display_up_ = false;
  auto [reason, at] = run(app, 10s);
  EXPECT_EQ(reason, SplashClose::DisplayReady);
  EXPECT_EQ(at, 3000ms);
}

TEST_F(SplashAppTest, NeverSeenOrSeenLateTheSafetyTimeOut) {
  {
    SplashApp app = make();
    log::Capture capture;
    auto [reason, at] = run(app, 70s);
    EXPECT_EQ(reason, SplashClose::SafetyTimeout);
    EXPECT_EQ(at, 60s);
    // 60 s at 200 ms per frame is 300 steps after the first, and the closing frame asks too.
    EXPECT_EQ(probes_, 301);  // one per frame until the end
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"lumivista-splash 종료: safety timeout 60s"});
  }
  SplashApp app = make();
  // The safety time counts from creation, not from the first frame. This first frame comes at 58.5
  // s, and 1.5 s later the total is 60 s while the grace has only 1 whole second.
  clock_.advance(58'500ms);
  display_up_ = true;
  EXPECT_FALSE(app.step(false));
  ASSERT_TRUE(app.display_seen_at());
  clock_.advance(1'500ms);
  EXPECT_EQ(app.step(false), SplashClose::SafetyTimeout);
}

TEST_F(SplashAppTest, EscapeClosesAtOnceWithoutAskingForTheDisplay) {
  SplashApp app = make();
  log::Capture capture;
  EXPECT_EQ(app.step(true), SplashClose::Escape);
  // Escape is decided before the probe, so the closing frame does not look for the display at all.
  EXPECT_EQ(probes_, 0);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"ESC — 사용자 강제 종료"});
}

}  // namespace
}  // namespace lumivista::splash
