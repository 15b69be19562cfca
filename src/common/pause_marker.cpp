/*
 * Answers whether a pause is in force by looking for one fixed name beside an executable.
 */
#include "common/pause_marker.hpp"

#include "common/atomic_file.hpp"

namespace lumivista {

namespace fs = std::filesystem;

fs::path pause_marker_beside(const fs::path& executable) { return executable.parent_path() / kPauseMarkerName; }

// A look that fails counts as no marker here.
bool pause_marker_exists(const fs::path& marker) { return look_for_pause_marker(marker).value_or(false); }

Result<bool> look_for_pause_marker(const fs::path& marker) {
  return atomic_file::something_at(marker, atomic_file::Links::Refuse);
}

}  // namespace lumivista
