// The operator's settings panel: where to find the web administration, and
// the print mode, saved to display_settings.json for the printer service to
// read when it next sets up its workers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/display_settings.hpp"

namespace lumivista::gui {

inline constexpr std::string_view kSettingsPanelLog = "lumivista::gui::settings_panel";

struct PrintModeChoice {
  PrintMode mode;
  std::string_view label;
};
inline constexpr std::array<PrintModeChoice, 3> kPrintModeChoices = {
    PrintModeChoice{PrintMode::Race, "모두 race"},
    PrintModeChoice{PrintMode::NarrowFirst, "좁은 우선 (large만 넓은 라벨)"},
    PrintModeChoice{PrintMode::WideOnly, "넓은 라벨만"},
};

std::string_view print_mode_label(PrintMode mode);

// The selector's choice: saved when it differs from the stored mode (logged
// with both modes by name), nothing done when it is the same. True when saved.
bool choose_print_mode(PrintMode selected);

// The two lines about the web administration; <IP> stands for the kiosk's
// address as it is written.
std::string admin_hint_text(uint16_t admin_port);
std::string admin_port_text(uint16_t admin_port);

}  // namespace lumivista::gui
