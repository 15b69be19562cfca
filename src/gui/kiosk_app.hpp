// The kiosk screen's state and its per-frame logic: screens, the operator's
// corner gesture, the idle time-out, the reload check and the automatic album
// synchronisation, and the slideshow. It draws nothing: the view (view/) calls
// `update` once per drawn frame with that frame's input and then draws what
// the state says. Time comes from an injected Clock, the background threads
// from injected starters, so all of it runs in tests without a window.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "album_cache/cache.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/shared_flag.hpp"
#include "config/config.hpp"
#include "config/display_settings.hpp"
#include "gui/frame_input.hpp"
#include "gui/gallery.hpp"
#include "gui/image_channel.hpp"
#include "gui/kiosk_print.hpp"
#include "gui/pin_pad.hpp"
#include "gui/preview.hpp"
#include "gui/window/texture.hpp"

namespace lumivista::gui {

inline constexpr std::string_view kKioskAppLog = "lumivista::gui::kiosk_app";
inline constexpr std::string_view kSlideshowLog = "lumivista::gui::slideshow";

enum class KioskScreen : uint8_t { Slideshow, Gallery, Preview, Printing, PrintDone, AdminPin, Settings };

std::string_view enum_name(KioskScreen screen);

// How the kiosk starts its background work. Each starter runs the body on a
// new thread that is never joined; tests put recorders in their place.
struct KioskServices {
  std::function<void(ImageSender, std::vector<SlideshowJob>)> start_slideshow_loader;
  std::function<void(ImageSender, std::vector<ThumbnailJob>)> start_gallery_loader;
  std::function<void(std::string location, SharedFlagPtr reload_flag, SharedFlagPtr sync_running)> start_album_sync;
};

// The real loaders and album synchronisation on detached threads.
// The album sync reaches the central server at `central_base_url`.
KioskServices threaded_kiosk_services(std::string central_base_url);

struct Slide {
  TexturePtr texture;
  TexturePtr qr_texture;
  std::filesystem::path path;
  std::optional<std::filesystem::path> qr_path;
  // Its pictures were handed to a loader since their textures were last dropped.
  bool requested = false;
  // That loader ended without its photo (it cannot be decoded).
  bool failed = false;
};

// One loader's channel and the slides it was given.
struct SlideLoad {
  ImageReceiver receiver;
  std::vector<size_t> slides;
};

// Only the slides about to be shown keep their pictures, so the memory the
// slideshow holds does not grow with the number of photos in the cache.
inline constexpr size_t kSlideWindow = 3;

struct SlideshowState {
  std::vector<SlideLoad> loads;
  std::vector<Slide> slides;
  std::chrono::steady_clock::time_point last_advance{};
  std::chrono::milliseconds interval{5'000};
  size_t current = 0;
  bool loading = false;

  // The current slide and the next ones, up to kSlideWindow.
  bool in_window(size_t index) const;
  size_t window_size() const { return std::min(slides.size(), kSlideWindow); }
  // Photos loaded among the window's slides.
  size_t loaded_photos() const;
  // True when there is nothing to show but the waiting text.
  bool empty() const;
  // "이미지 로딩 중..." while loading, else the invitation to touch.
  std::string_view empty_text() const;
  // "{current from 1} / {count}".
  std::string counter_text() const;
  // "로딩 {loaded}/{window}" while photos of the window are still arriving.
  std::optional<std::string> loading_text() const;
};

// Where each picture of the current slide goes, in points from the top-left
// corner of the panel's content, for a panel of `avail` points.
struct SlideLayout {
  Rect photo;
  std::optional<Rect> qr;
};
SlideLayout layout_slide(Vec2 avail, Vec2 photo, std::optional<Vec2> qr);

// Every image file below `folder` (extensions jpg, jpeg, png, bmp, gif, webp
// in any case), depth first in listing order, appended to `out`. What cannot
// be read is skipped, and so is a file whose real path (links resolved) lies
// outside the real `folder`.
void collect_image_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out);

class KioskApp {
 public:
  struct Deps {
    const Clock* clock = &Clock::system();
    TextureFactory* textures = nullptr;
    KioskServices services;
    std::filesystem::path data_folder;  // data_dir() when empty
    // The port the web administration listens on, for the settings panel.
    uint16_t admin_port = 18099;
    // The header's text ("[kiosk] brand_text").
    std::string brand_text = KioskConfig::default_brand_text();
    // The screen's size in pixels: no picture is kept larger.
    PixelBox picture_box;
  };

  // Initial values only; `create_kiosk_app` does the rest of the start.
  KioskApp(Deps deps, SharedFlagPtr reload_flag);
  KioskApp(const KioskApp&) = delete;
  KioskApp& operator=(const KioskApp&) = delete;

  // One drawn frame: gesture, activity, idle time-out, reload check,
  // synchronisation timer, then the model part of the current screen.
  void update(const FrameInput& input);

  // Every screen change goes through here; it restarts the idle timer.
  void set_screen(KioskScreen screen);
  KioskScreen screen() const { return screen_; }

  // Rebuilds the slide list from the album cache and starts a new loader.
  // The slide on screen stays current when it is still in the list, with
  // the pictures of the slides that are.
  void reload_slideshow();
  // Rebuilds the gallery's albums and photos and starts a thumbnail loader.
  void reload_gallery();
  // Takes at most five decoded images, advances on the interval; true when
  // a click happened in this frame.
  bool show_slideshow(const FrameInput& input);

  // The latest moment the view must draw the next frame without input: after
  // 100 ms on the screens with the running slideshow, at the idle time-out on
  // the PIN pad, never (none) elsewhere.
  std::optional<std::chrono::milliseconds> repaint_after() const;
  bool shows_brand_header() const;

  const SlideshowState& slideshow() const { return slideshow_; }
  const std::string& brand_text() const { return brand_text_; }
  // The screen's size in pixels, for the pictures loaded from now on.
  void set_picture_box(PixelBox box) { picture_box_ = box; }
  PixelBox picture_box() const { return picture_box_; }
  const std::string& pin_input() const { return pin_input_; }
  uint8_t admin_taps() const { return admin_taps_; }
  const SharedFlagPtr& sync_running() const { return sync_running_; }
  const SharedFlagPtr& reload_flag() const { return reload_flag_; }
  const std::filesystem::path& data_folder() const { return data_folder_; }
  const std::string& status_text() const { return print_.status_text(); }
  float print_progress() const { return print_.print_progress(); }
  // This frame's input, for the view's gestures.
  const FrameInput& frame_input() const { return input_; }
  // This frame's tap for the widgets of the screen being drawn: none when the
  // tap already changed the screen during `update` (the slideshow's tap that
  // opens the gallery must not also pick a card there).
  std::optional<Vec2> view_tap() const { return view_tap_; }

  // ---- Gallery -------------------------------------------------------------
  const GalleryState& gallery() const { return gallery_; }
  // Applies what the visitor did on the gallery this frame, in this order: a
  // tapped card opens the preview, Back returns to the slideshow, an album
  // choice is saved and reloads the gallery and the slideshow.
  void apply_gallery_actions(const GalleryActions& actions);
  // Loads the preview of `selected_item` and switches to Preview.
  void open_preview();
  // The selected gallery photo and its QR image; none without a selection.
  std::optional<std::filesystem::path> selected_image_path() const;
  std::optional<std::filesystem::path> selected_qr_path() const;

  // ---- Preview and print flow ----------------------------------------------
  const PreviewState& preview() const { return preview_; }
  // What this Preview frame shows (the alternation has run in `update`).
  PreviewShows preview_shows() const { return preview_shows_; }
  void reset_preview_view();
  // "< 뒤로": the view reset, back to the gallery.
  void preview_back();
  // The gestures on the preview's interactive area in this frame.
  void apply_preview_gestures(bool area_dragged, bool area_double_tapped);
  // "인쇄": composes and queues the selected photo; always ends on Printing.
  void queue_print_job();
  void set_print_status(float progress, std::string text) { print_.set_print_status(progress, std::move(text)); }
  const PrintFlow& print_flow() const { return print_; }

  // ---- Operator panel ------------------------------------------------------
  // One key of the PIN pad; the right PIN opens the settings.
  void press_pin_key(std::string_view key);
  // "취소": the entry emptied, back to the slideshow.
  void cancel_pin();
  std::optional<std::string> pin_notice() const { return pin_pad_.notice(now()); }
  // The stored print mode, read on every Settings frame.
  PrintMode settings_print_mode() const { return settings_print_mode_; }
  // The selector's choice; saved when it differs from the stored mode.
  void select_print_mode(PrintMode mode);
  void close_settings() { set_screen(KioskScreen::Slideshow); }
  uint16_t admin_port() const { return admin_port_; }

 private:
  std::chrono::steady_clock::time_point now() const { return clock_->steady(); }
  void corner_gesture(const FrameInput& input);
  // Drops the pictures of slides outside the window and hands those that
  // came into it to a new loader, when no other loader is busy.
  void fill_slide_window();
  void reload_check();
  // A reload that could not read the album cache for the moment: said once
  // while it lasts, and the slideshow and gallery reloaded again at the next
  // reload check.
  void owe_reload(std::string_view log_target, const std::string& text);
  void auto_sync_timer();
  void show_screen(const FrameInput& input);
  // The model's part of the Gallery, Preview and Printing frames.
  void show_gallery();
  void show_preview();
  void update_print_progress();

  friend std::unique_ptr<KioskApp> create_kiosk_app(Deps deps, SharedFlagPtr reload_flag);

  const Clock* clock_;
  TextureFactory* textures_;
  KioskServices services_;

  KioskScreen screen_ = KioskScreen::Slideshow;
  uint8_t admin_taps_ = 0;
  std::chrono::steady_clock::time_point last_admin_tap_;
  std::chrono::steady_clock::time_point last_activity_;
  std::chrono::steady_clock::time_point last_reload_check_;
  std::chrono::steady_clock::time_point last_auto_sync_;
  SharedFlagPtr reload_flag_;
  bool reload_owed_ = false;
  bool reload_failure_said_ = false;
  SharedFlagPtr sync_running_;
  SlideshowState slideshow_;
  std::string pin_input_;
  std::filesystem::path data_folder_;
  uint16_t admin_port_;
  std::string brand_text_;
  PixelBox picture_box_;
  FrameInput input_;
  std::optional<Vec2> view_tap_;
  std::optional<std::chrono::steady_clock::time_point> last_input_;
  GalleryState gallery_;
  PreviewState preview_;
  PreviewShows preview_shows_ = PreviewShows::Nothing;
  // status_text, print_progress, print_job_id, print_started, print_done_at
  PrintFlow print_;
  PinPad pin_pad_;
  PrintMode settings_print_mode_ = PrintMode::Race;
};

// Builds the application and runs its start: the folders "done" and "albums",
// the first slide list, the slideshow interval from the settings, the gallery.
std::unique_ptr<KioskApp> create_kiosk_app(KioskApp::Deps deps, SharedFlagPtr reload_flag);

// ---- The window ------------------------------------------------------------

// One tap target the view drew in the last frame: its label and where it
// lies, in points.
struct TapTarget {
  std::string label;
  Rect rect;
};

// What a frame showed, for the tests that drive the window.
struct KioskFrameInfo {
  float pixels_per_point = 1;
  const std::vector<TapTarget>& targets;
  // The screen the targets were drawn on (a tap may have left it since).
  KioskScreen drawn = KioskScreen::Slideshow;
};

struct KioskOptions {
  // A 600 x 1000 resizable window with decorations; otherwise full screen
  // without decorations.
  bool windowed = false;
  // Shared with the web administration; a new flag when empty.
  ReloadFlag reload_flag;
  // The web administration's port, shown on the settings panel.
  uint16_t admin_port = 18099;
  // The central server the album sync reaches.
  std::string central_base_url = AlbumServer::default_central_base_url();
  // The header's text.
  std::string brand_text = KioskConfig::default_brand_text();
  // For the tests: called after every presented frame; returning false
  // closes the window.
  std::function<bool(const KioskApp&, const KioskFrameInfo&)> after_frame;
  // Stopped from another thread to close the window (the display program's
  // pause); close_kiosk_window() then wakes the frame loop.
  std::shared_ptr<const StopToken> quit;
};

// Pixels per point: the window's height over 1000, at least 1, so the layout
// of the 600 x 1000 window fills a 1080 x 1920 screen the same way.
float kiosk_pixels_per_point(int width, int height);

// Opens the "LumiVista Kiosk" window (SDL2 + OpenGL 3 + Dear ImGui) on the
// calling thread, creates the kiosk application with the real loaders and
// runs the frame loop until the window is closed. Fails only when the window
// or its GL context cannot be made.
Status run_kiosk_window(const KioskOptions& options);

// Asks the open kiosk window, from any thread, to close at once; before the
// window exists it does nothing (its quit token closes it after one frame).
void close_kiosk_window();

}  // namespace lumivista::gui
