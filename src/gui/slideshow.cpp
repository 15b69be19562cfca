// The slideshow: its slide list from the album cache, the loader hand-off,
// the slide timer and the layout of the current slide.
#include <algorithm>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/safe_path.hpp"
#include "common/text.hpp"
#include "album_cache/cache.hpp"
#include "config/display_settings.hpp"
#include "gui/album_photos.hpp"
#include "gui/kiosk_app.hpp"

namespace lumivista::gui {

namespace fs = std::filesystem;

namespace {

constexpr size_t kUploadsPerFrame = 5;

bool has_image_extension(const fs::path& p) {
  std::string ext = text::ascii_lower(p.extension().string());
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".bmp" || ext == ".gif" || ext == ".webp";
}

}  // namespace

void collect_image_files(const fs::path& folder, std::vector<fs::path>& out) {
  // Depth first in listing order; a linked folder is entered only once. A
  // link may lead out of the albums folder: only pictures whose real place
  // is inside it are shown.
  std::error_code ec;
  const fs::path real_folder = fs::canonical(folder, ec);
  if (ec) return;
  for (auto& p : list_files_recursive(folder)) {
    if (!has_image_extension(p)) continue;
    fs::path real = fs::canonical(p, ec);
    if (ec || !lies_within(real_folder, real)) continue;
    out.push_back(std::move(p));
  }
}

bool SlideshowState::in_window(size_t index) const {
  size_t n = slides.size();
  return index < n && (index + n - current % n) % n < kSlideWindow;
}

size_t SlideshowState::loaded_photos() const {
  size_t loaded = 0;
  for (size_t i = 0; i < slides.size(); ++i) loaded += slides[i].texture && in_window(i) ? 1 : 0;
  return loaded;
}

bool SlideshowState::empty() const { return loaded_photos() == 0; }

std::string_view SlideshowState::empty_text() const {
  return loading ? "이미지 로딩 중..." : "LumiVista — 터치하여 시작";
}

std::string SlideshowState::counter_text() const { return fmt::format("{} / {}", current + 1, slides.size()); }

std::optional<std::string> SlideshowState::loading_text() const {
  bool awaited = false;
  for (size_t i = 0; i < slides.size(); ++i) {
    awaited |= in_window(i) && !slides[i].texture && !slides[i].failed;
  }
  if (!awaited) return std::nullopt;
  return fmt::format("로딩 {}/{}", loaded_photos(), window_size());
}

void KioskApp::reload_slideshow() {
  auto settings = DisplaySettings::load();
  std::string code(text::trim(settings.album_code));
  QrMode qr_mode = settings.qr_mode;
  fs::path albums_folder = data_folder_ / "albums";

  std::vector<Slide> slides;
  auto keep = [&](const AlbumManifest& m) {
    return code.empty() || m.album_id.find(code) != std::string::npos || m.album_name.find(code) != std::string::npos;
  };
  auto photos = album_photos(albums_folder, qr_mode, keep);
  if (!photos) {
    // The cache could not be read for the moment: what is shown stays, and
    // the reload is tried again shortly.
    owe_reload(kSlideshowLog, fmt::format("슬라이드쇼: 앨범을 읽을 수 없어 보이던 {} 장 유지: {}", slideshow_.slides.size(),
                                          photos.error().full()));
    return;
  }
  for (auto& p : *photos) {
    slides.push_back(Slide{nullptr, nullptr, std::move(p.photo), std::move(p.qr)});
  }
  log::info(kSlideshowLog, "슬라이드쇼: {} 장 (사진+QR 쌍) 구성", slides.size());

  if (slides.empty()) {
    std::vector<fs::path> files;
    collect_image_files(albums_folder, files);
    for (auto& f : files) slides.push_back(Slide{nullptr, nullptr, std::move(f), std::nullopt});
    log::info(kSlideshowLog, "슬라이드쇼 폴백: {} 개 이미지 (매니페스트 없음)", slides.size());
  }

  if (settings.help_image_filename) {
    if (auto help = existing_file_in(data_folder_ / "help_images", *settings.help_image_filename)) {
      slides.push_back(Slide{nullptr, nullptr, std::move(*help), std::nullopt});
      log::info(kSlideshowLog, "슬라이드쇼: 안내 이미지 추가됨 ({})", *settings.help_image_filename);
    }
  }

  // The visitor keeps their place: the slide on screen stays current, and
  // the pictures of slides still in the list stay with them.
  auto& ss = slideshow_;
  std::optional<size_t> kept;
  if (!ss.slides.empty()) {
    const Slide& on_screen = ss.slides[ss.current % ss.slides.size()];
    for (size_t i = 0; i < slides.size() && !kept; ++i) {
      if (slides[i].path == on_screen.path) kept = i;
    }
  }
  for (auto& old : ss.slides) {
    if (!old.texture) continue;
    for (auto& s : slides) {
      if (s.path == old.path && s.qr_path == old.qr_path && !s.texture) {
        s.texture = std::move(old.texture);
        s.qr_texture = std::move(old.qr_texture);
        s.requested = true;
        break;
      }
    }
  }

  // Dropping the old receivers stops the old loaders at their next send.
  ss.loads.clear();
  if (kept) {
    ss.current = *kept;
  } else {
    ss.current = slides.empty() ? 0 : std::min(ss.current, slides.size() - 1);
    ss.last_advance = now();
  }
  ss.slides = std::move(slides);
  fill_slide_window();
  ss.loading = !ss.loads.empty();
}

void KioskApp::fill_slide_window() {
  auto& ss = slideshow_;
  std::vector<SlideshowJob> jobs;
  std::vector<size_t> given;
  for (size_t i = 0; i < ss.slides.size(); ++i) {
    Slide& slide = ss.slides[i];
    if (!ss.in_window(i)) {
      slide.texture.reset();
      slide.qr_texture.reset();
      slide.requested = false;
      continue;
    }
    // One loader at a time: a fast slideshow must not pile up decoders.
    if (slide.texture || slide.requested || slide.failed || !ss.loads.empty()) continue;
    slide.requested = true;
    jobs.push_back(SlideshowJob{slide.path, i, slide.qr_path, picture_box_});
    given.push_back(i);
  }
  if (jobs.empty() || !services_.start_slideshow_loader) return;
  auto [sender, receiver] = make_image_channel();
  ss.loads.push_back(SlideLoad{std::move(receiver), std::move(given)});
  try {
    services_.start_slideshow_loader(std::move(sender), std::move(jobs));
  } catch (const std::exception& e) {
    log::error(kSlideshowLog, "슬라이드쇼 로더 스레드 시작 실패: {}", e.what());
  }
}

bool KioskApp::show_slideshow(const FrameInput& input) {
  auto& ss = slideshow_;
  size_t taken = 0;
  for (auto it = ss.loads.begin(); it != ss.loads.end();) {
    while (taken < kUploadsPerFrame) {
      auto msg = it->receiver.try_recv();
      if (!msg) break;
      ++taken;
      // A picture for a slide that has left the window meanwhile is dropped.
      if (!ss.in_window(msg->index)) continue;
      auto name = fmt::format("slide_{}_{}", msg->index, msg->is_qr ? "qr" : "photo");
      TexturePtr tex = textures_ ? textures_->create(std::move(name), msg->image) : nullptr;
      Slide& slide = ss.slides[msg->index];
      (msg->is_qr ? slide.qr_texture : slide.texture) = std::move(tex);
    }
    if (!it->receiver.disconnected()) {
      ++it;
      continue;
    }
    // Everything this loader could decode has arrived.
    for (size_t i : it->slides) {
      if (i < ss.slides.size() && ss.slides[i].requested && !ss.slides[i].texture) ss.slides[i].failed = true;
    }
    it = ss.loads.erase(it);
  }
  // Slides that came into the window while a loader was busy go to the next.
  if (ss.loads.empty()) fill_slide_window();
  // Once the loaders have delivered everything they could, a slideshow with
  // no picture says so instead of waiting for ever.
  if (ss.loads.empty()) ss.loading = false;

  if (!ss.slides.empty() && now() - ss.last_advance > ss.interval) {
    ss.current = (ss.current + 1) % ss.slides.size();
    ss.last_advance = now();
    fill_slide_window();
    if (!ss.loads.empty()) ss.loading = true;
  }
  return input.click.has_value();
}

SlideLayout layout_slide(Vec2 avail, Vec2 photo, std::optional<Vec2> qr) {
  const float W = avail.x, H = avail.y;
  SlideLayout out;
  if (photo.x <= 0 || photo.y <= 0 || W <= 0 || H <= 0) return out;
  if (!qr || qr->x <= 0 || qr->y <= 0) {
    float s = std::min(W / photo.x, H / photo.y);
    float w = photo.x * s, h = photo.y * s;
    out.photo = Rect{std::max((W - w) / 2, 0.0f), std::max((H - h) / 2, 0.0f), w, h};
    return out;
  }
  float s = std::min(W / photo.x, 0.65f * H / photo.y);
  float w = photo.x * s, h = photo.y * s;
  out.photo = Rect{(W - w) / 2, 0.0f, w, h};
  float q = std::min(0.3f * H / qr->x, 0.3f * H / qr->y);
  float qw = qr->x * q, qh = qr->y * q;
  out.qr = Rect{(W - qw) / 2, h + 0.02f * H, qw, qh};
  return out;
}

}  // namespace lumivista::gui
