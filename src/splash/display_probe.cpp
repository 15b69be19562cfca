/*
 * Walks the process list and compares each image name, lower-cased, with the display program's
 * name, stopping at the first match.
 */
#include "splash/display_probe.hpp"

#include "common/program_names.hpp"
#include "common/text.hpp"
#include "platform/process.hpp"

namespace lumivista::splash {

bool is_display_program(std::string_view image_name) {
  return text::to_lower(text::utf8_lossy(image_name)) == program::kDisplay;
}

bool display_program_running() {
  for (const auto& p : platform::list_processes()) {
    if (is_display_program(p.image_name)) return true;
  }
  return false;
}

}  // namespace lumivista::splash
