#include "gui/settings_panel.hpp"

#include <fmt/format.h>

#include "common/log.hpp"

namespace lumivista::gui {

std::string_view print_mode_label(PrintMode mode) {
  for (const auto& c : kPrintModeChoices) {
    if (c.mode == mode) return c.label;
  }
  return "?";
}

bool choose_print_mode(PrintMode selected) {
  auto lock = DisplaySettings::lock_file();
  auto settings = DisplaySettings::load();
  if (settings.print_mode == selected) return false;
  PrintMode old = settings.print_mode;
  settings.print_mode = selected;
  if (auto s = DisplaySettings::save(settings); !s) {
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
