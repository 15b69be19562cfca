#include "launcher/paths.hpp"

#include "platform/env.hpp"

namespace lumivista::launcher {

namespace fs = std::filesystem;

fs::path launcher_dir() { return platform::executable_dir().value_or("."); }

fs::path pause_marker_path() { return launcher_dir() / kPauseMarkerName; }

bool pause_marker_exists(const fs::path& marker) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(marker, ec));
}

}  // namespace lumivista::launcher
