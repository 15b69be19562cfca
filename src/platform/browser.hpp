// The desktop's default browser: an address is handed to xdg-open (looked up
// on PATH), which is started detached and not waited for.
#pragma once

#include <string_view>

#include "common/error.hpp"

namespace lumivista::platform {

Status open_in_default_browser(std::string_view url);

}  // namespace lumivista::platform
