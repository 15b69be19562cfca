// The splash image: the first of splash.png, splash.jpg, splash.jpeg and
// splash.webp beside the program that exists and decodes, each decoded as
// the format its extension names; and the size it is drawn at.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "image_proc/image.hpp"

namespace lumivista::splash {

inline constexpr std::string_view kSplashLog = "lumivista_splash";

struct SplashImage {
  std::filesystem::path path;
  image::Image rgba;  // 8-bit RGBA
};

// The folder of the running executable, "." when it cannot be told.
std::filesystem::path splash_folder();

// Tries the candidates in `folder` in order: a missing one is skipped
// silently, one that does not decode is logged and skipped.
std::optional<SplashImage> load_splash_image(const std::filesystem::path& folder);

struct DrawSize {
  float width = 0, height = 0;
  bool operator==(const DrawSize&) const = default;
};

// At most 0.6 of the available width and 0.5 of its height, keeping the
// image's proportions and never enlarging it.
DrawSize splash_image_size(float available_width, float available_height, uint32_t image_width,
                           uint32_t image_height);

}  // namespace lumivista::splash
