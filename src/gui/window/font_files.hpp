// The system's font: NanumGothic from fonts-nanum, regular and bold, for
// every screen (it holds Hangul as well as Latin).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/atomic_file.hpp"

namespace lumivista::gui {

// The largest font file read: several times a font with every CJK glyph.
inline constexpr uint64_t kMaxFontFileBytes = uint64_t{64} << 20;

struct FontFiles {
  std::filesystem::path regular;
  std::filesystem::path bold;

  static FontFiles nanum() {
    return {"/usr/share/fonts/truetype/nanum/NanumGothic.ttf", "/usr/share/fonts/truetype/nanum/NanumGothicBold.ttf"};
  }
};

// A font file's bytes for the atlas; empty when it cannot be read.
inline std::string read_font_file(const std::filesystem::path& path) {
  auto bytes = atomic_file::read(path, kMaxFontFileBytes);
  return bytes ? std::move(*bytes) : std::string();
}

}  // namespace lumivista::gui
