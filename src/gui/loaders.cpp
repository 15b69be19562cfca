/*
 * Reads, decodes and shrinks pictures for the kiosk, and runs the album synchronisation. Pictures
 * go through decode_file, which holds a pass of the one ticket gate while it reads and decodes, so
 * threads take turns picture by picture. The two loader loops send each result through their
 * ImageSender after the pass is released, and stop once the receiver no longer wants more. The
 * synchronisation does not use the gate and reports through two shared flags.
 */
#include "gui/loaders.hpp"

#include <algorithm>
#include <cmath>

#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "image_proc/resample.hpp"

namespace lumivista::gui {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "lumivista::gui::loaders";

// The file read and decoded as RGBA of the size `size_for` gives, through
// the gate.
Result<image::Image> decode_file(const fs::path& path,
                                 const std::function<image::ImageSize(image::ImageSize)>& size_for) {
  // Taken before the read, so the file's bytes count towards the one picture in memory as well. It
  // is held until the return, after decoding; a size_for that entered the gate again would wait
  // for itself forever.
  auto pass = picture_gate().enter();
  auto bytes = atomic_file::read(path, image::kMaxPictureFileBytes);
  if (!bytes) return fail(bytes.error());
  return image::decode_rgba_scaled(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()),
                                   size_for);
}

// Box filtering: every source pixel counts towards exactly one target pixel.
std::optional<image::Image> thumbnail(const fs::path& path, uint32_t box) {
  // Small pictures are enlarged here, unlike in decode_picture: 150 x 100 in a box of 300 becomes
  // 300 x 200.
  auto img = decode_file(path, [box](image::ImageSize size) {
    auto [w, h] = fit_in_box(size.width, size.height, box);
    return image::ImageSize{w, h};
  });
  if (!img) return std::nullopt;
  return std::move(*img);
}

}  // namespace

PictureGate::Pass::~Pass() {
  // A moved-from pass has no gate and must not advance the turn a second time.
  if (!gate_) return;
  {
    std::lock_guard lock(gate_->m_);
    ++gate_->serving_;
  }
  // All waiters are woken because each waits for its own number; waking just one could pick the
  // wrong thread and leave the right one asleep.
  gate_->turn_.notify_all();
}

PictureGate::Pass PictureGate::enter() {
  std::unique_lock lock(m_);
  // The number is drawn under the lock, so the order of arrival is the order of service. The mutex
  // is released on return; the turn itself lasts until the Pass is destroyed.
  const uint64_t mine = next_++;
  turn_.wait(lock, [&] { return serving_ == mine; });
  return Pass(this);
}

size_t PictureGate::waiting() const {
  // With next_ at 5 and serving_ at 2, ticket 2 is being served and 3 and 4 wait: 5 - 2 - 1 = 2.
  std::lock_guard lock(m_);
  // Every ticket handed out and not yet served, but the one being served.
  return next_ == serving_ ? 0 : static_cast<size_t>(next_ - serving_ - 1);
}

PictureGate& picture_gate() {
  // A local static is built once even when several threads make the first call together.
  static PictureGate gate;
  return gate;
}

Result<image::Image> decode_picture(const fs::path& path, PixelBox fit) {
  return decode_file(path, [fit](image::ImageSize size) {
    // A zero on either side means full size, not only a zero on both.
    if (fit.width == 0 || fit.height == 0) return size;
    auto [w, h] = fit_in(size.width, size.height, fit);
    return image::ImageSize{w, h};
  });
}

std::pair<uint32_t, uint32_t> fit_in(uint32_t width, uint32_t height, PixelBox box) {
  if (width == 0 || height == 0) return {0, 0};
  if (width <= box.width && height <= box.height) return {width, height};
  // The tighter side decides: 4000 x 3000 in 1000 x 1000 gives ratio 0.25 and 1000 x 750.
  double ratio = std::min(double(box.width) / width, double(box.height) / height);
  auto scaled = [&](uint32_t side, uint32_t limit) {
    double v = std::round(side * ratio);
    // Keeps a thin picture from vanishing: 5000 x 1 at ratio 0.2 would round to 0 rows and gets 1.
    // The limit is raised to 1 as well, since std::clamp needs its bounds in order.
    return static_cast<uint32_t>(std::clamp(v, 1.0, double(std::max(limit, 1u))));
  };
  return {scaled(width, box.width), scaled(height, box.height)};
}

std::optional<image::Image> load_slideshow_image(const fs::path& path, PixelBox fit) {
  auto img = decode_picture(path, fit);
  if (!img) {
    log::warn(kLog, "이미지 로딩 실패: {} — {}", path.string(), img.error().to_string());
    return std::nullopt;
  }
  return std::move(*img);
}

void load_slideshow_images(ImageSender sender, std::vector<SlideshowJob> jobs) {
  for (auto& job : jobs) {
    // Work the kiosk no longer wants is not begun.
    if (!sender.wanted()) return;
    if (auto img = load_slideshow_image(job.image_path, job.fit)) {
      if (!sender.send(LoadedImage{job.index, std::move(*img), false})) return;
    }
    if (job.qr_path) {
      // Sent under the same index as the picture, with only the flag telling them apart.
      if (auto qr = load_slideshow_image(*job.qr_path, job.fit)) {
        if (!sender.send(LoadedImage{job.index, std::move(*qr), true})) return;
      }
    }
  }
}

std::pair<uint32_t, uint32_t> fit_in_box(uint32_t width, uint32_t height, uint32_t box) {
  if (width == 0 || height == 0) return {0, 0};
  double ratio = std::min(double(box) / width, double(box) / height);
  auto scaled = [&](uint32_t side) {
    double v = std::round(side * ratio);
    // The box must be at least 1, or the bounds of std::clamp would be reversed.
    return static_cast<uint32_t>(std::clamp(v, 1.0, double(box)));
  };
  return {scaled(width), scaled(height)};
}

void load_gallery_thumbnails(ImageSender sender, std::vector<ThumbnailJob> items) {
  for (size_t position = 0; position < items.size(); ++position) {
    if (!sender.wanted()) return;
    const auto& item = items[position];
    // A skipped picture still uses up its position, so later thumbnails keep matching their items.
    if (auto img = thumbnail(item.image_path, kThumbnailBox)) {
      if (!sender.send(LoadedImage{position, std::move(*img), false})) return;
    }
    if (item.qr_path) {
      if (auto qr = thumbnail(*item.qr_path, kQrThumbnailBox)) {
        if (!sender.send(LoadedImage{position, std::move(*qr), true})) return;
      }
    }
  }
}

void run_auto_album_sync(std::string location, SharedFlagPtr reload_flag, SharedFlagPtr sync_running,
                         const AlbumServer& server) {
  log::info(kLog, "자동 앨범 동기화 시작: location={}", location);
  // Without an albums folder nothing is synchronised, and the running flag is still cleared below.
  if (auto albums = albums_root_dir()) {
    bool changed = false;
    auto synced = sync_albums_for_location(*albums, location, server, &changed);
    if (!synced) {
      log::warn(kLog, "자동 앨범 동기화 실패: {}", synced.error().to_string());
    } else {
      log::info(kLog, "자동 앨범 동기화 완료: {}개", synced->size());
      // A reload restarts what the visitor sees: only for a changed cache.
      if (changed) reload_flag->set(true);
    }
  }
  // Cleared last, after any reload request has been set, and on the failure path too.
  sync_running->set(false);
}

}  // namespace lumivista::gui
