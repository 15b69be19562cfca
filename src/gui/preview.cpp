// The Preview screen's model.
#include "gui/preview.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/safe_path.hpp"
#include "album_cache/cache.hpp"
#include "config/display_settings.hpp"
#include "gui/loaders.hpp"
#include "image_proc/image.hpp"

namespace lumivista::gui {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kPhotoTime = 5s;
constexpr auto kHelpTime = 3s;
// Bounds how late a switch can show: with no input, a photo due to change at 5 s is replaced by
// about 5.5 s.
constexpr auto kAlternationRepaint = 500ms;

// Reduces a decoding failure to an empty result, so callers only test for a picture. The move
// hands the decoded image on instead of copying it.
std::optional<image::Image> decode_file(const fs::path& path, PixelBox fit) {
  auto img = decode_picture(path, fit);
  if (!img) return std::nullopt;
  return std::move(*img);
}

// A missing factory and a missing picture both give a null texture, which the stepping and layout
// code treats as "not there".
TexturePtr upload(TextureFactory* textures, const char* name, const std::optional<image::Image>& img) {
  if (!textures || !img) return nullptr;
  return textures->create(name, *img);
}

}  // namespace

// The timer restarts along with the view, so the photo gets its full 5 s before the help image
// takes over.
void reset_preview_view(PreviewState& preview, std::chrono::steady_clock::time_point now) {
  preview.zoom = 1.0f;
  preview.pan = Vec2{};
  preview.switched_at = now;
  preview.showing_help = false;
}

void load_preview(PreviewState& preview, TextureFactory* textures, const fs::path& photo,
                  const std::optional<fs::path>& qr, const fs::path& data_folder,
                  std::chrono::steady_clock::time_point now, PixelBox fit) {
  auto photo_image = decode_file(photo, fit);
  if (photo_image) {
    preview.photo_texture = upload(textures, "preview_image", photo_image);
    // Both are dropped first because the loads below are conditional: a photo without a QR or help
    // image would otherwise keep those of the photo before it.
    preview.qr_texture = nullptr;
    preview.help_texture = nullptr;
    auto settings = DisplaySettings::load();
    if (settings.help_image_filename) {
      if (auto help = child_path(data_folder / "help_images", *settings.help_image_filename)) {
        preview.help_texture = upload(textures, "preview_help_image", decode_file(*help, fit));
      }
    }
  } else {
    // Nothing of the previous photo may stand in for this one.
    preview.photo_texture = nullptr;
    preview.qr_texture = nullptr;
    preview.help_texture = nullptr;
  }
  reset_preview_view(preview, now);
  // Independent of the photo's outcome: a QR image that decodes is kept even when the photo did
  // not, and layout_preview can still place it.
  if (qr) {
    if (auto q = decode_file(*qr, fit)) preview.qr_texture = upload(textures, "preview_qr", q);
  }
}

PreviewShows step_preview(PreviewState& preview, std::chrono::steady_clock::time_point now) {
  if (!preview.photo_texture) return PreviewShows::Nothing;
  if (!preview.help_texture) {
    // Clears the flag so that it cannot stay set with no help image to show.
    preview.showing_help = false;
    return PreviewShows::Photo;
  }
  auto stay = preview.showing_help ? kHelpTime : kPhotoTime;
  if (now - preview.switched_at >= stay) {
    preview.showing_help = !preview.showing_help;
    // Counts from this frame, not from when the switch was due. After a 20 s gap the photo gives
    // way to the help image once, and that still gets its own 3 s, instead of several overdue
    // switches following in a row.
    preview.switched_at = now;
  }
  return preview.showing_help ? PreviewShows::Help : PreviewShows::Photo;
}

std::optional<std::chrono::milliseconds> preview_repaint_after(const PreviewState& preview) {
  if (preview.photo_texture && preview.help_texture) return kAlternationRepaint;
  return std::nullopt;
}

PreviewLayout layout_preview(const PreviewState& preview, PreviewShows shows, Vec2 origin, Vec2 avail) {
  PreviewLayout out;
  const Texture* tex = shows == PreviewShows::Help    ? preview.help_texture.get()
                       : shows == PreviewShows::Photo ? preview.photo_texture.get()
                                                      : nullptr;
  float W = avail.x, H = avail.y;
  // With H = 1000 and a QR image, the photo gets the top 700 and the QR image the next 250,
  // leaving 50 free at the bottom.
  float A = preview.qr_texture ? 0.7f * H : H;
  if (tex && tex->width() > 0 && tex->height() > 0) {
    float iw = float(tex->width()), ih = float(tex->height());
    // The smaller ratio keeps the proportions and fits both sides. A 2000 x 1000 photo in a 1000 x
    // 700 area gives min(0.5, 0.7) = 0.5, so it is drawn 1000 x 500 at zoom 1, centred 350 below
    // the origin.
    float s = std::min(W / iw, A / ih);
    bool help = shows == PreviewShows::Help;
    // The help image ignores zoom and pan but leaves them in the state, so the photo returns as
    // the visitor left it.
    float zoom = help ? 1.0f : preview.zoom;
    Vec2 pan = help ? Vec2{} : preview.pan;
    float w = iw * s * zoom, h = ih * s * zoom;
    float cx = origin.x + W / 2 + pan.x, cy = origin.y + A / 2 + pan.y;
    out.image = Rect{cx - w / 2, cy - h / 2, w, h};
  }
  if (preview.qr_texture && preview.qr_texture->width() > 0 && preview.qr_texture->height() > 0) {
    float qw = float(preview.qr_texture->width()), qh = float(preview.qr_texture->height());
    float q = 0.25f * H;
    // Fits the QR image into a q x q square: with q = 250, a 100 x 200 image is scaled by
    // min(1.25, 2.5) and becomes 125 x 250.
    float t = std::min(q / qh, q / qw);
    float w = qw * t, h = qh * t;
    float cx = origin.x + W / 2, cy = origin.y + A + q / 2;
    out.qr = Rect{cx - w / 2, cy - h / 2, w, h};
  }
  return out;
}

void apply_preview_gestures(PreviewState& preview, const FrameInput& input, bool area_dragged, bool area_double_tapped,
                            std::chrono::steady_clock::time_point now) {
  // Factors of zero or less, and NaN, fail the first test and leave the zoom alone.
  if (input.zoom_delta > 0 && input.zoom_delta != 1.0f) preview.zoom *= input.zoom_delta;
  // A scroll of 10 multiplies the zoom by 1.1. One below -100 makes it negative, which the clamp
  // turns into the minimum.
  if (input.scroll_y != 0) preview.zoom *= 1.0f + 0.01f * input.scroll_y;
  if (area_dragged) {
    preview.pan.x += input.drag_delta.x;
    preview.pan.y += input.drag_delta.y;
  }
  // A NaN from a broken gesture must not stick either.
  preview.zoom = std::isnan(preview.zoom) ? 1.0f : std::clamp(preview.zoom, kMinZoom, kMaxZoom);
  // Comes last so that the reset wins over a pinch or drag from the same frame.
  if (area_double_tapped) reset_preview_view(preview, now);
}

}  // namespace lumivista::gui

// ---- The kiosk's preview and print screens ------------------------------------

#include "gui/kiosk_app.hpp"

namespace lumivista::gui {

void KioskApp::reset_preview_view() { gui::reset_preview_view(preview_, now()); }

void KioskApp::show_preview() { preview_shows_ = step_preview(preview_, now()); }

void KioskApp::update_print_progress() {
  if (print_.update(data_folder_, now())) set_screen(KioskScreen::PrintDone);
}

void KioskApp::preview_back() {
  reset_preview_view();
  set_screen(KioskScreen::Gallery);
}

void KioskApp::apply_preview_gestures(bool area_dragged, bool area_double_tapped) {
  gui::apply_preview_gestures(preview_, input_, area_dragged, area_double_tapped, now());
}

void KioskApp::queue_print_job() {
  print_.begin();
  auto job = queue_kiosk_print(data_folder_, selected_image_path(), selected_qr_path(), *clock_);
  // A job that could not be queued is passed on as an empty id, and the Printing screen opens
  // either way.
  print_.watch(job ? std::optional(job->job_id) : std::nullopt, now());
  set_screen(KioskScreen::Printing);
}

}  // namespace lumivista::gui
