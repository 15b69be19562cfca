// The launcher's folder and the files in it that the run mode and the
// subcommands share.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/pause_marker.hpp"
#include "common/program_names.hpp"

namespace lumivista::launcher {

inline constexpr std::string_view kLogFileName = "launcher.log";
inline constexpr std::string_view kUpdaterFileName = program::kUpdater;
inline constexpr std::string_view kDisplayFileName = program::kDisplay;
inline constexpr std::string_view kExplorerFileName = "explorer.exe";

// The folder of the running launcher; "." when it cannot be determined.
std::filesystem::path launcher_dir();

// launcher.pause in the launcher folder (common/pause_marker): a file or a
// folder of that name pauses the display watchdog.
std::filesystem::path pause_marker_path();

}  // namespace lumivista::launcher
