// The launcher's pause marker, "launcher.pause" beside the programs: while
// it exists, the display program is not started, by the launcher or by
// anyone else. Only its existence counts: a file or a folder of that name
// (or a link there) pauses; its content is never read.
#pragma once

#include <filesystem>
#include <string_view>

namespace lumivista {

inline constexpr std::string_view kPauseMarkerName = "launcher.pause";

// The marker in the folder of `executable`.
std::filesystem::path pause_marker_beside(const std::filesystem::path& executable);

bool pause_marker_exists(const std::filesystem::path& marker);

}  // namespace lumivista
