// The launcher's pause marker, "launcher.pause" beside the programs: while
// it exists, the display program is not started, by the launcher or by
// anyone else. Only its existence counts: a file or a folder of that name
// (or a link there) pauses; its content is never read.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.hpp"

namespace lumivista {

inline constexpr std::string_view kPauseMarkerName = "launcher.pause";

// The marker in the folder of `executable`.
std::filesystem::path pause_marker_beside(const std::filesystem::path& executable);

bool pause_marker_exists(const std::filesystem::path& marker);
// The same, but a look the system could not make (no memory, a folder on the
// way that cannot be searched) is an error, never taken for no marker.
Result<bool> look_for_pause_marker(const std::filesystem::path& marker);

}  // namespace lumivista
