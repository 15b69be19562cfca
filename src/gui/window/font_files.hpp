// The system's font: NanumGothic from fonts-nanum, regular and bold, for
// every screen (it holds Hangul as well as Latin).
#pragma once

#include <filesystem>

namespace lumivista::gui {

struct FontFiles {
  std::filesystem::path regular;
  std::filesystem::path bold;

  static FontFiles nanum() {
    return {"/usr/share/fonts/truetype/nanum/NanumGothic.ttf", "/usr/share/fonts/truetype/nanum/NanumGothicBold.ttf"};
  }
};

}  // namespace lumivista::gui
