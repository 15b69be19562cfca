// The connection to the screen's display server. When the server goes away,
// Xlib's own handler ends the process with exit(), which runs the static
// destructors under the feet of threads still running; the program's own
// last words and end come in its place.
#pragma once

#include <functional>
#include <string>

namespace lumivista::platform {

// From now on, a lost display connection runs `last_words` (given the
// display's name) on the thread that found it, then ends the process at once
// with `exit_code`, without running destructors. Children the program
// started are left running.
void on_display_lost(std::function<void(const std::string& display)> last_words, int exit_code);

}  // namespace lumivista::platform
