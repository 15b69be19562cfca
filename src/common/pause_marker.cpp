#include "common/pause_marker.hpp"

namespace lumivista {

namespace fs = std::filesystem;

fs::path pause_marker_beside(const fs::path& executable) { return executable.parent_path() / kPauseMarkerName; }

bool pause_marker_exists(const fs::path& marker) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(marker, ec));
}

}  // namespace lumivista
