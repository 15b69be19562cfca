/*
 * Derives the pause marker's path from the running program's folder, or from "." without one.
 */
#include "launcher/paths.hpp"

#include "platform/env.hpp"

namespace lumivista::launcher {

namespace fs = std::filesystem;

fs::path launcher_dir() { return platform::executable_dir().value_or("."); }

fs::path pause_marker_path() { return launcher_dir() / kPauseMarkerName; }

}  // namespace lumivista::launcher
