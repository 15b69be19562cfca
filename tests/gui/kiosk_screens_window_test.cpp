// The kiosk window under a private Xvfb, driven by xdotool taps: slideshow to
// gallery (where a drag picks no card) to preview, "인쇄" writing the queue files, the job moved to done
// bringing the done screen; then the corner gesture, the PIN, the print-mode
// drop-down saving display_settings.json and the restart button reaching the
// power-command recorder.
//
// The window runs in a child copy of this test program (the disabled test
// below), which writes the name of its screen into a file whenever it
// changes, so the driving script waits for screens instead of sleeping.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "common/atomic_file.hpp"
#include "album_cache/cache.hpp"
#include "config/operator_pin.hpp"
#include "config/display_settings.hpp"
#include "gui/kiosk_app.hpp"
#include "image_proc/image.hpp"
#include "platform/process.hpp"
#include "print_queue/queue.hpp"
#include "support/temp_dir.hpp"

namespace lumivista::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(KioskScreensChild, DISABLED_Run) {
  const char* data = std::getenv("LV_SCREENS_DATA");
  const char* state = std::getenv("LV_SCREENS_STATE");
  const char* stop = std::getenv("LV_SCREENS_STOP");
  const char* power = std::getenv("LV_SCREENS_POWER");
  if (!data || !state || !stop || !power) GTEST_SKIP() << "run by KioskScreensWindow";
  lumivista::test::ScopedEnv program_data("ProgramData", data);
  // Set here, after the test main has set its own.
  lumivista::test::ScopedEnv power_command("LUMIVISTA_POWER_COMMAND", power);
  lumivista::test::ScopedEnv winlogon("LUMIVISTA_WINLOGON_STORE", (fs::path(data) / "winlogon").c_str());
  auto end = std::chrono::steady_clock::now() + 60s;
  std::optional<KioskScreen> written;

  KioskOptions options;
  options.after_frame = [&](const KioskApp& app) {
    // "Slideshow" only once its first photo is on screen.
    bool shown = app.screen() != KioskScreen::Slideshow || !app.slideshow().empty();
    if (shown && written != app.screen()) {
      (void)atomic_file::write(state, std::string(enum_name(app.screen())));
      written = app.screen();
    }
    return !fs::exists(stop) && std::chrono::steady_clock::now() < end;
  };
  auto st = run_kiosk_window(options);
  ASSERT_TRUE(st.has_value()) << st.error().full();
}

bool have(const char* program) { return platform::find_program(program).has_value(); }

void write_png(const fs::path& p, uint32_t w, uint32_t h, uint8_t grey) {
  fs::create_directories(p.parent_path());
  lumivista::test::write_file(p, image::encode_png(image::Image::filled(w, h, 3, grey)).value());
}

// Positions are those of the 1080 x 1920 screen with the kiosk's fonts.
constexpr const char* kScript = R"SH(set -u
d="$2"
"$1" --gtest_also_run_disabled_tests --gtest_filter=KioskScreensChild.DISABLED_Run >"$d/child.log" 2>&1 &
pid=$!
fail() { echo "$1: screen $(cat "$d/state" 2>/dev/null)"; touch "$d/stop"; wait $pid; exit 3; }
wait_for() {  # file, text
  i=0
  while ! grep -q "$2" "$1" 2>/dev/null; do
    kill -0 $pid 2>/dev/null || fail "child ended waiting for $2"
    i=$((i+1)); [ $i -lt 150 ] || fail "no $2"
    sleep 0.1
  done
}
tap() { xdotool mousemove "$1" "$2" click 1; }

wait_for "$d/state" Slideshow
tap 540 1200; wait_for "$d/state" Gallery
# A drag that ends on a card is no tap on it.
xdotool mousemove 250 500 mousedown 1 mousemove 250 530 mousemove 250 560 mouseup 1; sleep 0.5
grep -q Gallery "$d/state" || fail "a drag picked a card"
tap 250 500; wait_for "$d/state" Preview
tap 1010 205; wait_for "$d/state" Printing
mkdir -p "$d/pd/LumiVista/done"
for f in "$d"/pd/LumiVista/pending/kiosk-*; do cp "$f" "$d/printed/"; mv "$f" "$d/pd/LumiVista/done/"; done
wait_for "$d/state" PrintDone

for i in 1 2 3 4 5; do tap 20 20; sleep 0.15; done
wait_for "$d/state" AdminPin
for k in "532 332" "440 404" "624 404" "532 476" "628 548"; do tap $k; sleep 0.15; done
wait_for "$d/state" Settings
tap 540 382; sleep 0.5
tap 436 482
wait_for "$d/pd/LumiVista/display_settings.json" '"print_mode": "WideOnly"'
tap 360 752
wait_for "$d/power-calls" 'LumiVista'
touch "$d/stop"
i=0
while kill -0 $pid 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
kill -0 $pid 2>/dev/null && kill $pid
wait $pid
)SH";

TEST(KioskScreensWindow, TapsThroughPrintAndTheOperatorPanel) {
  for (const char* p : {"xvfb-run", "Xvfb", "xdotool"}) {
    if (!have(p)) GTEST_SKIP() << p << " is needed";
  }
  lumivista::test::TempDir tmp("lv-kiosk-screens");
  fs::path pd = tmp / "pd";
  fs::path lv = pd / "LumiVista";
  fs::create_directories(tmp / "printed");
  {
    lumivista::test::ScopedEnv program_data("ProgramData", pd.c_str());
    AlbumManifest m;
    m.album_id = "fx";
    m.album_name = "시험";
    m.album_qr_file = "qr.png";
    for (const char* f : {"one.png", "two.png"}) {
      AlbumItem item;
      item.file = f;
      m.items.push_back(item);
    }
    ASSERT_TRUE(write_album_manifest(lv / "albums", m).has_value());
    write_png(lv / "albums" / "fx" / "one.png", 800, 600, 200);
    write_png(lv / "albums" / "fx" / "two.png", 800, 600, 100);
    write_png(lv / "albums" / "fx" / "qr.png", 100, 100, 0);
    DisplaySettings s;
    s.pin_hash = hash_operator_pin("2468", 1000).value();
    ASSERT_TRUE(DisplaySettings::save(s).has_value());
  }
  fs::path recorder = tmp / "power-recorder";
  lumivista::test::write_file(recorder,
                              "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.tmp\" && "
                              "mv \"$0.tmp\" \"$(dirname \"$0\")/power-calls\"\n");
  fs::permissions(recorder, fs::perms::owner_all);
  lumivista::test::write_file(tmp / "run.sh", kScript);

  platform::Command cmd("xvfb-run");
  cmd.arg("-a").arg("-s").arg("-screen 0 1080x1920x24").arg("sh").arg((tmp / "run.sh").string());
  cmd.arg(fs::read_symlink("/proc/self/exe").string()).arg(tmp.path().string());
  cmd.set_env("LV_SCREENS_DATA", pd.string());
  cmd.set_env("LV_SCREENS_STATE", (tmp / "state").string());
  cmd.set_env("LV_SCREENS_STOP", (tmp / "stop").string());
  cmd.set_env("LV_SCREENS_POWER", recorder.string());
  auto out = platform::run(cmd, 120s);
  ASSERT_TRUE(out.has_value()) << out.error().full();
  std::string child_log = lumivista::test::read_file(tmp / "child.log");
  ASSERT_TRUE(out->status.success()) << out->status.code_text() << "\n" << out->stdout_bytes << out->stderr_bytes
                                     << child_log;

  // The print image and its record, as they were in pending.
  std::vector<fs::path> printed;
  for (const auto& e : fs::directory_iterator(tmp / "printed")) printed.push_back(e.path());
  std::sort(printed.begin(), printed.end());
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_EQ(printed[0].extension(), ".json");
  EXPECT_TRUE(printed[0].filename().string().starts_with("kiosk-"));
  auto job = read_queue_job(printed[0]);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->image_path, (lv / "pending" / printed[1].filename()).string());
  auto img = image::decode(lumivista::test::read_file(printed[1])).value();
  EXPECT_EQ(img.width, 576u);
  EXPECT_EQ(img.height, 432u + 16 + 576);

  EXPECT_NE(child_log.find("키오스크 설정 화면에서 print_mode 변경: Race → WideOnly"), std::string::npos);
  EXPECT_EQ(lumivista::test::read_file(tmp / "power-calls"), "/r\n/t\n3\n/c\nLumiVista 재부팅\n");
}

}  // namespace
}  // namespace lumivista::gui
