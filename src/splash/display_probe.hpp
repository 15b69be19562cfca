// Whether the display program runs, asked of the process table by its image
// name as the splash's only sign that the kiosk screen is up.
#pragma once

#include <string_view>

namespace lumivista::splash {

// Image names are not case-sensitive on the system's home platform, so an
// upper-case name counts too.
bool is_display_program(std::string_view image_name);

bool display_program_running();

}  // namespace lumivista::splash
