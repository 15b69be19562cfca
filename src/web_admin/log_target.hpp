// The web administration's log target.
#pragma once

#include <string_view>

namespace lumivista::web_admin {

inline constexpr std::string_view kWebAdminLog = "lumivista::gui::web_admin";

}  // namespace lumivista::web_admin
