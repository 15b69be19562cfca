// The kiosk's Windows printer as one profile: the operator's choice in the
// browser and the push-print server's remote choice write the same one.
#pragma once

#include <string>
#include <string_view>

#include "printer/profile.hpp"

namespace lumivista::web_admin {

inline constexpr std::string_view kOperatorProfileId = "win-system-server-set";

// A windows_generic profile on that system printer, with the printer's own
// page size (width and height 0).
PrinterProfile operator_printer_profile(const std::string& printer_name);

}  // namespace lumivista::web_admin
