// lumivista-splash: covers the screen while the kiosk starts, until the
// display program is up. No options; the command line is never read.
#pragma once

#include <optional>
#include <string>

namespace lumivista::splash {

// The log filter: the LUMIVISTA_LOG variable's text when it is set and
// valid, else "info".
std::string splash_log_filter(const std::optional<std::string>& variable);

// Runs the splash window until it closes: 0, or 1 after "Error: " and the
// failure on standard error.
int splash_main();

}  // namespace lumivista::splash
