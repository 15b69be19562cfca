// The kiosk window under a private Xvfb, at 1080 x 1920 and at 600 x 1000,
// driven by xdotool taps on the centre of every button of every screen:
// slideshow to gallery (where a drag picks no card, and the album buttons
// save the choice) to preview and back, "인쇄" writing the queue files, the
// job moved to done bringing the done screen; then the corner gesture, every
// key of the PIN pad, the print-mode drop-down saving display_settings.json,
// each power button reaching the power-command recorder, and "닫기".
// Screenshots of every screen go to test-output/kiosk/<size>/.
//
// The window runs in a child copy of this test program (the disabled test
// below), which writes its screen, the PIN entry's length and the tap
// targets it drew (in pixels) into a file whenever they change, so the test
// taps what is on screen and waits for screens instead of sleeping.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "album_cache/cache.hpp"
#include "config/operator_pin.hpp"
#include "config/display_settings.hpp"
#include "gui/kiosk_app.hpp"
#include "image_proc/image.hpp"
#include "platform/process.hpp"
#include "print_queue/queue.hpp"
#include "support/child_process.hpp"
#include "support/screen_pixels.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace lumivista::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// "screen <name>", "pin <length>", "ppp <pixels per point>", then one
// "target <x> <y> <w> <h> <label>" per tap target, in pixels.
std::string describe(const KioskApp& app, const KioskFrameInfo& info) {
  // The PIN entry is reported by length alone. The label comes last on its line because it may
  // hold spaces, and parse_state takes everything after the four numbers as the label.
  std::string out = fmt::format("screen {}\npin {}\nppp {}\n", enum_name(app.screen()), app.pin_input().size(),
                                info.pixels_per_point);
  // Target rectangles are in points, and xdotool and the screenshots work in pixels. A 44-point
  // height at 1.92 pixels per point is 84.48 and is written as 84, so each number may be off by
  // half a pixel.
  float s = info.pixels_per_point;
  for (const auto& t : info.targets) {
    out += fmt::format("target {:.0f} {:.0f} {:.0f} {:.0f} {}\n", t.rect.x * s, t.rect.y * s, t.rect.w * s,
                       t.rect.h * s, t.label);
  }
  return out;
}

TEST(KioskScreensChild, DISABLED_Run) {
  const char* data = std::getenv("LV_SCREENS_DATA");
  const char* state = std::getenv("LV_SCREENS_STATE");
  const char* stop = std::getenv("LV_SCREENS_STOP");
  const char* power = std::getenv("LV_SCREENS_POWER");
  // Without these four paths the test skips, so asking for disabled tests by hand opens no window.
  // LV_SCREENS_BRAND is not required, as it has a default below.
  if (!data || !state || !stop || !power) GTEST_SKIP() << "run by KioskScreensWindow";
  lumivista::test::ScopedEnv program_data("ProgramData", data);
  // Set here, after the test main has set its own.
  lumivista::test::ScopedEnv power_command("LUMIVISTA_POWER_COMMAND", power);
  lumivista::test::ScopedEnv winlogon("LUMIVISTA_WINLOGON_STORE", (fs::path(data) / "winlogon").c_str());
  // An upper limit on the child's life, in case the stop file never appears, for example because
  // the parent test died.
  auto end = std::chrono::steady_clock::now() + 150s;
  std::string written;

  KioskOptions options;
  options.brand_text = std::getenv("LV_SCREENS_BRAND") ? std::getenv("LV_SCREENS_BRAND") : "LumiVista";
  options.after_frame = [&](const KioskApp& app, const KioskFrameInfo& info) {
    // The slideshow counts as shown once its first photo is on screen, the
    // gallery once its thumbnails are.
    bool shown = app.screen() != KioskScreen::Slideshow || !app.slideshow().empty();
    if (app.screen() == KioskScreen::Gallery) {
      // One item without a thumbnail holds the state back. A gallery with no items counts as
      // shown.
      for (const auto& item : app.gallery().gallery_items) shown &= item.thumbnail != nullptr;
    }
    std::string now = describe(app, info);
    // A frame can end with the app already on another screen than the one it drew. Writing then
    // would pair the new screen's name with the old screen's tap targets, and the test would tap
    // in the wrong place. Comparing with the last text keeps the file from being rewritten on
    // every frame.
    if (shown && app.screen() == info.drawn && now != written) {
      (void)atomic_file::write(state, now);
      written = now;
    }
    return !fs::exists(stop) && std::chrono::steady_clock::now() < end;
  };
  auto st = run_kiosk_window(options);
  ASSERT_TRUE(st.has_value()) << st.error().full();
}

void write_png(const fs::path& p, uint32_t w, uint32_t h, uint8_t grey) {
  fs::create_directories(p.parent_path());
  lumivista::test::write_file(p, image::encode_png(image::Image::filled(w, h, 3, grey)).value());
}

struct Target {
  float x, y, w, h;
  float cx() const { return x + w / 2; }
  float cy() const { return y + h / 2; }
};

// The parent's copy of what describe wrote. The defaults stand for "nothing written yet": an empty
// screen name matches no screen the test waits for. Targets are keyed by label, so of two targets
// with the same label only the later one is kept.
struct State {
  std::string screen;
  size_t pin = 0;
  float ppp = 1;
  std::map<std::string, Target> targets;
};

State parse_state(const std::string& text) {
  State s;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string key;
    l >> key;
    if (key == "screen") l >> s.screen;
    if (key == "pin") l >> s.pin;
    if (key == "ppp") l >> s.ppp;
    if (key == "target") {
      Target t{};
      l >> t.x >> t.y >> t.w >> t.h;
      std::string label;
      // Skipping the blank and then reading to the end of the line keeps labels such as "시험 (2)"
      // whole, where >> would stop at "시험".
      std::getline(l >> std::ws, label);
      s.targets[label] = t;
    }
  }
  return s;
}

struct SizeCase {
  int width, height;
};

class KioskScreensWindow : public ::testing::TestWithParam<SizeCase> {
 protected:
  void SetUp() override {
    // A skip here keeps the test body from running, but TearDown still runs, which is why it
    // checks child_ first.
    if (!lumivista::test::have_programs({"Xvfb", "xdotool", "import"})) GTEST_SKIP() << "Xvfb, xdotool and import are needed";
    const auto& c = GetParam();
    size_ = fmt::format("{}x{}", c.width, c.height);
    shots_ = fs::path(LUMIVISTA_BIN_DIR).parent_path() / "test-output" / "kiosk" / size_;
    fs::create_directories(shots_);
    lv_ = tmp_ / "pd" / "LumiVista";
    {
      // DisplaySettings::save takes no path, so ProgramData must point into the temporary folder
      // while it runs. The block puts the parent's environment back afterwards; the child gets the
      // same folder through LV_SCREENS_DATA.
      lumivista::test::ScopedEnv program_data("ProgramData", (tmp_ / "pd").c_str());
      AlbumManifest m;
      m.album_id = "fx";
      m.album_name = "시험";
      m.album_qr_file = "qr.png";
      for (const char* f : {"one.png", "two.png"}) {
        AlbumItem item;
        item.file = f;
        m.items.push_back(item);
      }
      ASSERT_TRUE(write_album_manifest(lv_ / "albums", m).has_value());
      // The two photos differ only in their grey, 200 and 100, so the test can tell by pixel value
      // which one the preview shows.
      write_png(lv_ / "albums" / "fx" / "one.png", 800, 600, 200);
      write_png(lv_ / "albums" / "fx" / "two.png", 800, 600, 100);
      write_png(lv_ / "albums" / "fx" / "qr.png", 100, 100, 0);
      DisplaySettings s;
      s.pin_hash = hash_operator_pin("2468", 1000).value();
      ASSERT_TRUE(DisplaySettings::save(s).has_value());
    }
    recorder_ = tmp_ / "power-recorder";
    // The recorder writes its arguments one per line to a temporary file and then renames it, so
    // power_calls sees a whole call or none. Each call replaces the one before it.
    lumivista::test::write_file(recorder_,
                                "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.tmp\" && "
                                "mv \"$0.tmp\" \"$(dirname \"$0\")/power-calls\"\n");
    fs::permissions(recorder_, fs::perms::owner_all);

    xvfb_ = std::make_unique<lumivista::test::Xvfb>(tmp_.path(), fmt::format("{}x24", size_));
    ASSERT_TRUE(xvfb_->running());
    // The display must be up before this point, as the child gets its name in DISPLAY.
    // /proc/self/exe starts the same test binary, and the filter alone would not run a test whose
    // name begins with DISABLED_.
    child_ = std::make_unique<lumivista::test::ChildProcess>(
        std::vector<std::string>{fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                                 "--gtest_filter=KioskScreensChild.DISABLED_Run"},
        std::vector<std::pair<std::string, std::string>>{{"DISPLAY", xvfb_->display()},
                                                         {"LV_SCREENS_DATA", (tmp_ / "pd").string()},
                                                         {"LV_SCREENS_STATE", state_file().string()},
                                                         {"LV_SCREENS_STOP", (tmp_ / "stop").string()},
                                                         {"LV_SCREENS_POWER", recorder_.string()},
                                                         {"LV_SCREENS_BRAND", "행사장 LumiVista"}},
        tmp_.path(), tmp_ / "child.log");
    ASSERT_TRUE(child_->started());
  }

  void TearDown() override {
    if (!child_) return;
    lumivista::test::write_file(tmp_ / "stop", "");
    if (!child_->wait(10s)) child_.reset();  // killed and reaped by its pid
  }

  fs::path state_file() const { return tmp_ / "state"; }
  State state() const {
    // Until the child has written its first state the read fails and an empty State comes back, so
    // callers can simply poll.
    auto text = atomic_file::read(state_file(), atomic_file::kMaxSettingsFileBytes);
    return text ? parse_state(*text) : State{};
  }
  // Waits for the screen; fails the test with the child's log otherwise.
  State wait_for(const std::string& screen, std::function<bool(const State&)> also = nullptr) {
    // Kept outside the lambda so that after a timeout it still holds the last state read, and the
    // message can name the screen the window is stuck on. The failure is an EXPECT because ASSERT
    // cannot be used in a function that returns a value, so the test carries on after it.
    State s;
    bool ok = lumivista::test::eventually(
        [&] {
          s = state();
          return s.screen == screen && (!also || also(s));
        },
        20s);
    EXPECT_TRUE(ok) << "waiting for " << screen << ", on " << s.screen << "\n" << child_->output();
    return s;
  }
  // A failed ASSERT in this helper leaves only the helper, not the test that called it. The same
  // goes for tap.
  void tap_at(float x, float y) {
    ASSERT_TRUE(lumivista::test::run_x_client(
        xvfb_->display(), {"xdotool", "mousemove", fmt::format("{:.0f}", x), fmt::format("{:.0f}", y), "click", "1"}));
  }
  // Taps the centre of the target drawn with this label.
  void tap(const std::string& label) {
    // Reads the state once, without waiting. The caller must first have waited for the screen, or
    // the label may be missing or its position out of date.
    State s = state();
    auto it = s.targets.find(label);
    ASSERT_NE(it, s.targets.end()) << label << " is not on " << s.screen;
    tap_at(it->second.cx(), it->second.cy());
  }
  image::Image shot(const std::string& name) {
    fs::path png = shots_ / (name + ".png");
    EXPECT_TRUE(lumivista::test::screenshot(xvfb_->display(), png));
    auto img = image::decode(lumivista::test::read_file(png));
    EXPECT_TRUE(img.has_value());
    return img ? std::move(*img) : image::Image{};
  }
  // Every target lies whole on the screen and none overlaps another.
  void expect_laid_out(const State& s) {
    const auto& c = GetParam();
    // Starting b after a compares each pair once.
    for (auto a = s.targets.begin(); a != s.targets.end(); ++a) {
      const Target& t = a->second;
      EXPECT_GE(t.x, 0) << a->first;
      EXPECT_GE(t.y, 0) << a->first;
      EXPECT_LE(t.x + t.w, c.width + 1) << a->first;
      EXPECT_LE(t.y + t.h, c.height + 1) << a->first;
      for (auto b = std::next(a); b != s.targets.end(); ++b) {
        const Target& u = b->second;
        // Position and size are rounded separately, hence the one-pixel allowance here and at the
        // screen's edges. A target at 10.6 with width 20.6 is written as 11 and 21, ending at 32,
        // while a neighbour touching it at 31.2 is written as 31.
        bool apart = t.x + t.w <= u.x + 1 || u.x + u.w <= t.x + 1 || t.y + t.h <= u.y + 1 || u.y + u.h <= t.y + 1;
        EXPECT_TRUE(apart) << a->first << " overlaps " << b->first << " on " << s.screen;
      }
    }
  }
  std::string settings_text() const { return lumivista::test::read_file(lv_ / "display_settings.json"); }
  std::string power_calls() const {
    auto t = atomic_file::read(tmp_ / "power-calls", atomic_file::kMaxSettingsFileBytes);
    return t ? *t : std::string();
  }

  // Members are destroyed in reverse order: first the child, then the Xvfb it draws on, then the
  // folder both were given.
  lumivista::test::TempDir tmp_{"lv-kiosk-screens"};
  std::string size_;
  fs::path shots_, lv_, recorder_;
  std::unique_ptr<lumivista::test::Xvfb> xvfb_;
  std::unique_ptr<lumivista::test::ChildProcess> child_;
};

// One long test, because each step starts from the screen the step before it left. A new step must
// end on the screen the next one expects.
TEST_P(KioskScreensWindow, EveryButtonOfEveryScreenDoesWhatItSays) {
  const auto& c = GetParam();
  State s = wait_for("Slideshow");
  const float ppp = s.ppp;
  // 1920 pixels of height give 1.92 pixels per point, and 1000 give 1.
  EXPECT_FLOAT_EQ(ppp, std::max(1.0f, c.height / 1000.0f));
  shot("slideshow");
  // A point in the lower middle, well away from the corner that takes the operator's five taps.
  tap_at(c.width / 2.0f, c.height * 0.6f);
  s = wait_for("Gallery");
  shot("gallery");
  expect_laid_out(s);
  for (const char* label : {"< 앨범으로", "전체", "시험 (2)", "gallery_card_0", "gallery_card_1"}) {
    EXPECT_TRUE(s.targets.contains(label)) << label;
  }
  // Fingers, not pixels: the buttons scale with the screen.
  EXPECT_GE(s.targets["< 앨범으로"].h, 44 * ppp - 1);

  // The album buttons save the choice; the gallery stays.
  tap("시험 (2)");
  // The screen's name does not change on this tap, so the saved file is what shows that it worked.
  ASSERT_TRUE(lumivista::test::eventually([&] { return settings_text().find("\"album_code\": \"시험\"") != std::string::npos; }, 10s))
      << settings_text();
  s = wait_for("Gallery", [](const State& st) { return st.targets.contains("gallery_card_1"); });
  tap("전체");
  ASSERT_TRUE(lumivista::test::eventually([&] { return settings_text().find("\"album_code\": \"\"") != std::string::npos; }, 10s))
      << settings_text();
  s = wait_for("Gallery", [](const State& st) { return st.targets.contains("gallery_card_1"); });

  // A drag that ends on a card is no tap on it.
  Target card = s.targets["gallery_card_0"];
  // Presses 60 points above the card's centre and moves down in two steps of 30, so that motion is
  // seen before the release on the card itself.
  ASSERT_TRUE(lumivista::test::run_x_client(
      xvfb_->display(),
      {"xdotool", "mousemove", fmt::format("{:.0f}", card.cx()), fmt::format("{:.0f}", card.cy() - 60 * ppp),
       "mousedown", "1", "mousemove", fmt::format("{:.0f}", card.cx()), fmt::format("{:.0f}", card.cy() - 30 * ppp),
       "mousemove", fmt::format("{:.0f}", card.cx()), fmt::format("{:.0f}", card.cy()), "mouseup", "1"}));
  // A fixed sleep, because the expected result is that nothing changes and there is no state to
  // wait for. It gives a wrongly picked card time to show up.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(state().screen, "Gallery") << "a drag picked a card";

  tap("< 앨범으로");
  wait_for("Slideshow");
  tap_at(c.width / 2.0f, c.height * 0.6f);
  wait_for("Gallery");

  // The second photo (grey 100) on the preview, drawn below its buttons.
  tap("gallery_card_1");
  s = wait_for("Preview");
  image::Image preview = shot("preview");
  expect_laid_out(s);
  for (const char* label : {"< 뒤로", "인쇄"}) {
    ASSERT_TRUE(s.targets.contains(label)) << label;
    const Target& t = s.targets[label];
    size_t photo = lumivista::test::count_in(preview, uint32_t(t.x), uint32_t(t.y), uint32_t(t.x + t.w),
                                             uint32_t(t.y + t.h), [](lumivista::test::Pixel p) {
                                               return p.r == 100 && p.g == 100 && p.b == 100;
                                             });
    EXPECT_EQ(photo, 0u) << "the photo covers " << label;
  }
  size_t grey = lumivista::test::count_in(preview, 0, 0, preview.width, preview.height,
                                          [](lumivista::test::Pixel p) { return p.r == 100 && p.g == 100 && p.b == 100; });
  // The bound is a third of a 4:3 photo at full width: for 1080 pixels, 291,600 of 1080 x 810 =
  // 874,800.
  EXPECT_GT(grey, size_t(preview.width) * preview.width / 4) << "the photo is on the preview";
  tap("< 뒤로");
  wait_for("Gallery");
  tap("gallery_card_0");
  wait_for("Preview");
  tap("인쇄");
  wait_for("Printing");
  shot("printing");
  fs::path done = lv_ / "done";
  fs::create_directories(done);
  std::vector<fs::path> queued;
  // Read without a further wait, so both files must be in the folder by the time the printing
  // screen is reported.
  for (const auto& e : fs::directory_iterator(lv_ / "pending")) queued.push_back(e.path());
  // Directory order is unspecified. Sorting by name puts the job file first and its picture
  // second, as the checks below rely on.
  std::sort(queued.begin(), queued.end());
  ASSERT_EQ(queued.size(), 2u);
  auto job = read_queue_job(queued[0]);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->image_path, queued[1].string());
  auto img = image::decode(lumivista::test::read_file(queued[1])).value();
  EXPECT_EQ(img.width, 576u);
  // The 800 x 600 photo scaled to 576 wide is 432 high, the square QR image at that width takes
  // 576 rows, and 16 more make 1024.
  EXPECT_EQ(img.height, 432u + 16 + 576);
  // The test stands in for the printing side here: moving the files is what brings the done
  // screen.
  for (const auto& f : queued) fs::rename(f, done / f.filename());
  wait_for("PrintDone");
  shot("print-done");
  // No tap is sent: the done screen must return to the slideshow by itself.
  wait_for("Slideshow");

  // The operator's corner, five taps.
  for (int i = 0; i < 5; ++i) tap_at(20 * ppp, 20 * ppp);
  s = wait_for("AdminPin");
  shot("pin-pad");
  expect_laid_out(s);
  size_t typed = 0;
  for (const char* key : {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0"}) {
    tap(key);
    ++typed;
    // The entry stops at eight digits, so the ninth and tenth keys, "9" and "0", must leave the
    // length at 8.
    s = wait_for("AdminPin", [&](const State& st) { return st.pin == std::min<size_t>(typed, 8); });
  }
  tap("CLR");
  wait_for("AdminPin", [](const State& st) { return st.pin == 0; });
  for (const char* key : {"1", "1"}) tap(key);
  wait_for("AdminPin", [](const State& st) { return st.pin == 2; });
  tap("OK");  // the wrong PIN: the pad starts again
  wait_for("AdminPin", [](const State& st) { return st.pin == 0; });
  tap("취소");
  wait_for("Slideshow");
  for (int i = 0; i < 5; ++i) tap_at(20 * ppp, 20 * ppp);
  wait_for("AdminPin");
  for (const char* key : {"2", "4", "6", "8"}) tap(key);
  // Waits until all four digits have arrived, so that OK is not tapped on a partial PIN.
  wait_for("AdminPin", [](const State& st) { return st.pin == 4; });
  tap("OK");
  s = wait_for("Settings");
  shot("settings");
  expect_laid_out(s);

  tap("kiosk-print-mode");
  s = wait_for("Settings", [](const State& st) { return st.targets.contains("넓은 라벨만"); });
  shot("settings-print-mode");
  tap("넓은 라벨만");
  EXPECT_TRUE(lumivista::test::eventually(
      [&] { return settings_text().find("\"print_mode\": \"WideOnly\"") != std::string::npos; }, 10s))
      << settings_text();
  // The drop-down's entries must be gone before the next taps, which are aimed at the buttons of
  // the plain settings screen.
  wait_for("Settings", [](const State& st) { return !st.targets.contains("넓은 라벨만"); });
  struct Power {
    const char* label;
    const char* call;
  };
  // One argument per line, so "LumiVista 재부팅" on a single line also shows that the message was
  // passed as one argument. The three texts differ, so a recording left by the previous button
  // cannot satisfy the next check.
  for (const auto& p : {Power{"재부팅", "/r\n/t\n3\n/c\nLumiVista 재부팅\n"},
                        Power{"시스템 종료", "/s\n/t\n3\n/c\nLumiVista 종료\n"},
                        Power{"Explorer 부팅", "/r\n/t\n3\n/c\nExplorer 복원 재부팅\n"}}) {
    tap(p.label);
    EXPECT_TRUE(lumivista::test::eventually([&] { return power_calls() == p.call; }, 10s))
        << p.label << ": " << power_calls();
  }
  tap("닫기");
  wait_for("Slideshow");
  EXPECT_NE(child_->output().find("키오스크 설정 화면에서 print_mode 변경: Race → WideOnly"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Sizes, KioskScreensWindow, ::testing::Values(SizeCase{1080, 1920}, SizeCase{600, 1000}),
                         [](const auto& info) { return fmt::format("{}x{}", info.param.width, info.param.height); });

}  // namespace
}  // namespace lumivista::gui
