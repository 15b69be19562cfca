// The help image's file name: "guide." and one of the four image extensions.
// A settings value of any other form is never served or deleted, so a
// changed settings file cannot point the handlers at another file.
#pragma once

#include <array>
#include <string_view>

namespace lumivista::web_admin {

inline constexpr std::array<std::string_view, 4> kHelpImageExtensions = {"png", "jpg", "jpeg", "webp"};

bool is_help_image_filename(std::string_view name);

}  // namespace lumivista::web_admin
