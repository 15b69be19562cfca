// The kiosk model's start and its per-frame steps.
#include "gui/kiosk_app.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include "common/log.hpp"
#include "config/display_settings.hpp"
#include "print_queue/folders.hpp"

namespace lumivista::gui {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr float kCornerSize = 80.0f;
// Measured from the previous tap, not the first: taps at 0, 2, 4, 6 and 8 s still open the PIN
// pad.
constexpr auto kCornerTapGap = 3s;
constexpr uint8_t kCornerTapsToOpen = 5;
constexpr auto kIdleTimeout = 60s;
constexpr auto kReloadCheckPeriod = 1s;
constexpr auto kSlideshowRepaint = 100ms;
constexpr auto kSettleTime = 1s;

// Settings hold seconds as 64-bit counts; keep the conversion from
// overflowing a duration.
// A period of 0 is at least a second, so no timer turns into a busy loop.
std::chrono::milliseconds seconds_setting(uint64_t secs) {
  constexpr uint64_t kMaxSecs = 1'000'000'000;
  // 0 becomes 1 s and 5 becomes 5000 ms. The upper bound of 10^9 s is 10^18 ns, which still fits a
  // signed 64-bit count when compared with clock times in nanoseconds.
  return std::chrono::seconds(static_cast<int64_t>(std::clamp<uint64_t>(secs, 1, kMaxSecs)));
}

}  // namespace

std::string_view enum_name(KioskScreen screen) {
  switch (screen) {
    case KioskScreen::Slideshow: return "Slideshow";
    case KioskScreen::Gallery: return "Gallery";
    case KioskScreen::Preview: return "Preview";
    case KioskScreen::Printing: return "Printing";
    case KioskScreen::PrintDone: return "PrintDone";
    case KioskScreen::AdminPin: return "AdminPin";
    case KioskScreen::Settings: return "Settings";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

KioskApp::KioskApp(Deps deps, SharedFlagPtr reload_flag)
    : clock_(deps.clock ? deps.clock : &Clock::system()),
      textures_(deps.textures),
      services_(std::move(deps.services)),
      reload_flag_(reload_flag ? std::move(reload_flag) : make_shared_flag()),
      sync_running_(make_shared_flag(false)),
      data_folder_(deps.data_folder.empty() ? data_dir() : std::move(deps.data_folder)),
      admin_port_(deps.admin_port),
      brand_text_(std::move(deps.brand_text)),
      picture_box_(deps.picture_box) {
  // The timers start from now, so the first reload check comes a second later and the first
  // automatic sync a full interval later. `now()` needs `clock_`, which is set by this point.
  auto t = now();
  last_admin_tap_ = last_activity_ = last_reload_check_ = last_auto_sync_ = t;
  slideshow_.last_advance = t;
}

std::unique_ptr<KioskApp> create_kiosk_app(KioskApp::Deps deps, SharedFlagPtr reload_flag) {
  auto app = std::make_unique<KioskApp>(std::move(deps), std::move(reload_flag));
  for (const fs::path& folder : {QueueFolders(app->data_folder()).done(), app->data_folder() / "albums"}) {
    // Errors are ignored, so a folder that cannot be made does not stop the start.
    std::error_code ec;
    fs::create_directories(folder, ec);
  }
  app->reload_slideshow();
  app->slideshow_.interval = seconds_setting(DisplaySettings::load().slideshow_interval_secs);
  // If the cache cannot be read for the moment, the reload is owed and `reload_check` repeats it
  // once frames are running.
  app->reload_gallery();
  return app;
}

void KioskApp::set_screen(KioskScreen screen) {
  screen_ = screen;
  // Restarting the timer here gives a newly opened PIN pad its full 60 seconds, however long the
  // screen before it stood idle.
  last_activity_ = now();
}

void KioskApp::update(const FrameInput& input) {
  input_ = input;
  // Taken before the gesture, so that `view_tap_` is withheld whichever step below changes the
  // screen.
  KioskScreen before = screen_;
  corner_gesture(input);
  // Activity is noted before the time-out is tested, so a touch in the very frame the time-out
  // falls due keeps the screen open.
  if (input.has_activity()) {
    last_activity_ = now();
    last_input_ = last_activity_;
  }
  if ((screen_ == KioskScreen::PrintDone || screen_ == KioskScreen::AdminPin) &&
      now() - last_activity_ > kIdleTimeout) {
    set_screen(KioskScreen::Slideshow);
  }
  reload_check();
  auto_sync_timer();
  // Runs after the steps that may switch screens, so the model part belongs to the screen now
  // current.
  show_screen(input);
  view_tap_ = screen_ == before ? input.click : std::nullopt;
}

// Five taps in the top-left corner, each within 3 s of the previous one,
// open the PIN pad from any screen; the tap still acts on the screen below.
void KioskApp::corner_gesture(const FrameInput& input) {
  if (!input.click) return;
  if (input.click->x < kCornerSize && input.click->y < kCornerSize) {
    auto t = now();
    if (t - last_admin_tap_ > kCornerTapGap) {
      admin_taps_ = 1;
    } else if (admin_taps_ < UINT8_MAX) {
      ++admin_taps_;
    }
    last_admin_tap_ = t;
    if (admin_taps_ >= kCornerTapsToOpen) {
      // Cleared on opening, so the next opening needs five new taps.
      admin_taps_ = 0;
      pin_input_.clear();
      set_screen(KioskScreen::AdminPin);
    }
  } else {
    admin_taps_ = 0;
  }
}

void KioskApp::reload_check() {
  auto t = now();
  if (t - last_reload_check_ < kReloadCheckPeriod) return;
  // Moved on before the reload, so a failing one is repeated about once a second and not on each
  // frame.
  last_reload_check_ = t;
  // The flag is taken even when a reload is already owed, so one reload serves both.
  if (reload_flag_->take()) {
    log::info(kKioskAppLog, "웹 설정 변경 감지 → 슬라이드쇼/갤러리 리로드");
  } else if (!reload_owed_) {
    return;
  }
  // Cleared before the reloads, because a failing one sets it again through `owe_reload`; the test
  // below relies on this to tell whether the cache was read.
  reload_owed_ = false;
  slideshow_.interval = seconds_setting(DisplaySettings::load().slideshow_interval_secs);
  reload_slideshow();
  reload_gallery();
  if (!reload_owed_ && reload_failure_said_) {
    reload_failure_said_ = false;
    log::info(kKioskAppLog, "앨범을 다시 읽음: 슬라이드쇼/갤러리 리로드됨");
  }
}

void KioskApp::owe_reload(std::string_view log_target, const std::string& text) {
  // Set before the early return: a repeated failure goes unlogged but is still retried.
  reload_owed_ = true;
  if (reload_failure_said_) return;
  reload_failure_said_ = true;
  log::warn(log_target, "{}", text);
}

void KioskApp::auto_sync_timer() {
  auto settings = DisplaySettings::load();
  // Zero turns the sync off and must be caught here, since `seconds_setting` would make it one
  // second.
  if (settings.sync_interval_secs == 0) return;
  auto t = now();
  if (t - last_auto_sync_ < seconds_setting(settings.sync_interval_secs)) return;
  // Moved on before the checks below, so a turn skipped because a sync is running or no location
  // is set waits a whole interval for the next.
  last_auto_sync_ = t;
  if (sync_running_->get()) return;
  if (settings.location.empty()) return;
  // Set before the start, because the new thread shares the flag and may clear it before the
  // starter returns; setting it afterwards could leave it stuck.
  sync_running_->set(true);
  if (!services_.start_album_sync) {
    sync_running_->set(false);
    return;
  }
  try {
    services_.start_album_sync(settings.location, reload_flag_, sync_running_);
  } catch (const std::exception& e) {
    // Without its thread nobody would ever clear the flag.
    sync_running_->set(false);
    log::error(kKioskAppLog, "자동 앨범 동기화 스레드 시작 실패: {}", e.what());
  }
}

void KioskApp::show_screen(const FrameInput& input) {
  switch (screen_) {
    case KioskScreen::Slideshow:
      if (show_slideshow(input)) set_screen(KioskScreen::Gallery);
      break;
    case KioskScreen::Printing:
      // The result is dropped, so a tap during printing does not open the gallery.
      show_slideshow(input);
      update_print_progress();
      break;
    case KioskScreen::PrintDone:
      show_slideshow(input);
      if (print_.done_elapsed(now())) set_screen(KioskScreen::Slideshow);
      break;
    case KioskScreen::Gallery:
      show_gallery();
      break;
    case KioskScreen::Preview:
      show_preview();
      break;
    case KioskScreen::AdminPin:
      break;
    case KioskScreen::Settings:
      // Read again each frame, so a mode changed elsewhere appears while the panel is open.
      settings_print_mode_ = DisplaySettings::load().print_mode;
      break;
  }
}

std::optional<std::chrono::milliseconds> KioskApp::repaint_after() const {
  switch (screen_) {
    case KioskScreen::Slideshow:
    case KioskScreen::Printing:
    case KioskScreen::PrintDone:
      return kSlideshowRepaint;
    case KioskScreen::AdminPin: {
      // An untouched PIN pad still has to reach its time-out: ask for a frame
      // just after it falls due.
      auto due = last_activity_ + kIdleTimeout + 1ms - now();
      return std::max(std::chrono::ceil<std::chrono::milliseconds>(due), std::chrono::milliseconds(0));
    }
    case KioskScreen::Preview:
      return preview_repaint_after(preview_);
    case KioskScreen::Gallery:
      // Thumbnails still arriving are shown without waiting for a touch.
      if (gallery_.gallery_receiver && !gallery_.gallery_receiver->disconnected()) return kSlideshowRepaint;
      return std::nullopt;
    case KioskScreen::Settings:
      // The drop-down list needs a few frames to open after its tap.
      if (last_input_ && now() - *last_input_ < kSettleTime) return kSlideshowRepaint;
      return std::nullopt;
  }
  return std::nullopt;
}

bool KioskApp::shows_brand_header() const {
  return screen_ == KioskScreen::Slideshow || screen_ == KioskScreen::Gallery || screen_ == KioskScreen::Preview;
}

}  // namespace lumivista::gui
