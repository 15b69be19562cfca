/*
 * Finds the splash image on disk, decodes it to RGBA and computes its drawn size.
 * load_splash_image hands each existing candidate to decode_file, whose error becomes a warning
 * and a move to the next candidate. An empty result therefore means that no candidate was both
 * present and readable.
 */
#include "splash/splash_image.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/env.hpp"

namespace lumivista::splash {

namespace fs = std::filesystem;

namespace {

struct Candidate {
  std::string_view file;
  image::FileFormat format;
};

// The order is the priority: when splash.png and splash.jpg both decode, the PNG is used.
constexpr std::array<Candidate, 4> kCandidates{{
    {"splash.png", image::FileFormat::Png},
    {"splash.jpg", image::FileFormat::Jpeg},
    {"splash.jpeg", image::FileFormat::Jpeg},
    {"splash.webp", image::FileFormat::Webp},
}};

Result<image::Image> decode_file(const fs::path& path, image::FileFormat format) {
  auto bytes = atomic_file::read(path, image::kMaxPictureFileBytes);
  if (!bytes) return fail(bytes.error());
  auto decoded = image::decode_as(format, std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  if (!decoded) return fail(decoded.error());
  return image::to_rgba(*decoded);
}

}  // namespace

fs::path splash_folder() {
  auto dir = platform::executable_dir();
  return dir && !dir->empty() ? *dir : fs::path(".");
}

std::optional<SplashImage> load_splash_image(const fs::path& folder) {
  for (const Candidate& c : kCandidates) {
    fs::path path = folder / c.file;
    std::error_code ec;
    // The error_code form does not throw; a check that fails counts as a missing file.
    if (!fs::exists(path, ec)) continue;
    std::string shown = text::utf8_lossy(path.string());
    auto img = decode_file(path, c.format);
    if (!img) {
      log::warn(kSplashLog, "splash 이미지 로드 실패: {} — {}", shown, img.error().to_string());
      continue;
    }
    log::info(kSplashLog, "splash 이미지: {}", shown);
    return SplashImage{std::move(path), std::move(*img)};
  }
  return std::nullopt;
}

DrawSize splash_image_size(float available_width, float available_height, uint32_t image_width,
                           uint32_t image_height) {
  // Keeps the divisions below away from zero; the result is 0 by 0.
  if (image_width == 0 || image_height == 0) return {};
  double w = image_width, h = image_height;
  // For 1920x1080 available and a 2000x1000 image the factors are 0.576, 0.54 and 1, so it is
  // drawn at 1080x540.
  double scale = std::min({0.6 * available_width / w, 0.5 * available_height / h, 1.0});
  return {float(w * scale), float(h * scale)};
}

}  // namespace lumivista::splash
