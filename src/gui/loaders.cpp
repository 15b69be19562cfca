#include "gui/loaders.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

#include "common/log.hpp"
#include "image_proc/resample.hpp"

namespace lumivista::gui {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "lumivista::gui::loaders";

// The file decoded as RGBA, no smaller than fitting `box` needs (0 x 0: full
// size).
Result<image::Image> decode_file(const fs::path& path, PixelBox box) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error::from_errno(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(Error::from_errno(errno));
  auto img = image::decode_for_box(bytes, box.width, box.height);
  if (!img) return fail(img.error());
  return image::to_rgba(*img);
}

std::optional<image::Image> thumbnail(const fs::path& path, uint32_t box) {
  auto img = decode_file(path, PixelBox{box, box});
  if (!img) return std::nullopt;
  auto [w, h] = fit_in_box(img->width, img->height, box);
  if (w == img->width && h == img->height) return std::move(*img);
  // Box filtering: every source pixel counts towards exactly one target pixel.
  return image::resize(*img, w, h, image::Filter::Box);
}

}  // namespace

Result<image::Image> decode_picture(const fs::path& path, PixelBox fit) {
  auto img = decode_file(path, fit);
  if (!img || fit.width == 0 || fit.height == 0) return img;
  auto [w, h] = fit_in(img->width, img->height, fit);
  if (w >= img->width && h >= img->height) return img;
  // Box filtering: every source pixel counts towards exactly one target pixel.
  return image::resize(*img, w, h, image::Filter::Box);
}

std::pair<uint32_t, uint32_t> fit_in(uint32_t width, uint32_t height, PixelBox box) {
  if (width == 0 || height == 0) return {0, 0};
  if (width <= box.width && height <= box.height) return {width, height};
  double ratio = std::min(double(box.width) / width, double(box.height) / height);
  auto scaled = [&](uint32_t side, uint32_t limit) {
    double v = std::round(side * ratio);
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
    if (auto img = load_slideshow_image(job.image_path, job.fit)) {
      if (!sender.send(LoadedImage{job.index, std::move(*img), false})) return;
    }
    if (job.qr_path) {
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
    return static_cast<uint32_t>(std::clamp(v, 1.0, double(box)));
  };
  return {scaled(width), scaled(height)};
}

void load_gallery_thumbnails(ImageSender sender, std::vector<ThumbnailJob> items) {
  for (size_t position = 0; position < items.size(); ++position) {
    const auto& item = items[position];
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
  sync_running->set(false);
}

}  // namespace lumivista::gui
