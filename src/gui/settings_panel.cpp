/*
 * Supplies the settings panel's texts and stores the operator's print mode. The mode is changed
 * through an edit object that holds the settings and takes effect only with its save().
 */
#include "gui/settings_panel.hpp"

#include <fmt/format.h>

#include "common/log.hpp"

namespace lumivista::gui {

std::string_view print_mode_label(PrintMode mode) {
  for (const auto& c : kPrintModeChoices) {
    if (c.mode == mode) return c.label;
  }
  // Reached for a mode that has no entry in the choices table.
  return "?";
}

bool choose_print_mode(PrintMode selected) {
  auto edit = DisplaySettings::edit();
  // False covers both an unchanged mode and a failed save, so callers cannot tell them apart by
  // the result.
  if (edit.settings.print_mode == selected) return false;
  PrintMode old = edit.settings.print_mode;
  edit.settings.print_mode = selected;
  if (auto s = edit.save(); !s) {
    log::warn(kSettingsPanelLog, "print_mode 저장 실패: {}", s.error().full());
    return false;
  }
  log::info(kSettingsPanelLog, "키오스크 설정 화면에서 print_mode 변경: {} → {}", enum_name(old), enum_name(selected));
  return true;
}

std::string admin_hint_text(uint16_t admin_port) {
  return fmt::format("설정은 웹 관리 화면에서 하세요: http://<IP>:{}", admin_port);
}

std::string admin_port_text(uint16_t admin_port) { return fmt::format("관리 포트: {}", admin_port); }

}  // namespace lumivista::gui
