/*
 * Applies keypad taps to an entry string that the caller owns and, on "OK", runs one PIN check
 * whose success lets the kiosk open its settings screen. Between taps the pad keeps the record of
 * attempts and whether the latest check found no PIN set, and notice() builds the operator's line
 * from these two.
 */
#include "gui/pin_pad.hpp"

#include <fmt/format.h>

#include "config/display_settings.hpp"

namespace lumivista::gui {

bool PinPad::press_key(std::string& pin_input, std::string_view key, time_point now) {
  if (key == "CLR") {
    pin_input.clear();
    return false;
  }
  if (key == "OK") {
    // A moved-from string has no guaranteed content, so the clear makes the entry surely empty,
    // whatever the check then decides.
    std::string entry = std::move(pin_input);
    pin_input.clear();
    auto result = check_operator_pin(entry, DisplaySettings::load().pin_hash, attempts_, now);
    not_set_ = result == PinCheck::NotSet;
    return result == PinCheck::Accepted;
  }
  if (key.size() == 1 && key[0] >= '0' && key[0] <= '9' && pin_input.size() < kMaxPinLength) pin_input += key;
  return false;
}

std::string PinPad::masked(std::string_view pin_input) { return std::string(pin_input.size(), '*'); }

std::optional<std::string> PinPad::notice(time_point now) const {
  if (auto left = attempts_.locked_for(now)) {
    // Rounded up, so 200 ms left reads as 1 second, not 0.
    auto secs = std::chrono::ceil<std::chrono::seconds>(*left).count();
    return fmt::format("PIN 입력 잠김 — {}초 후 다시 시도하세요", secs);
  }
  if (not_set_) return std::string("관리자 PIN 이 설정되지 않았습니다");
  return std::nullopt;
}

}  // namespace lumivista::gui

// ---- The kiosk's operator screens -------------------------------------------

#include "gui/kiosk_app.hpp"
#include "gui/settings_panel.hpp"

namespace lumivista::gui {

void KioskApp::press_pin_key(std::string_view key) {
  if (pin_pad_.press_key(pin_input_, key, now())) set_screen(KioskScreen::Settings);
}

void KioskApp::cancel_pin() {
  pin_input_.clear();
  set_screen(KioskScreen::Slideshow);
}

void KioskApp::select_print_mode(PrintMode mode) {
  choose_print_mode(mode);
  // Read back from storage, so a failed save does not show the tapped mode as chosen.
  settings_print_mode_ = DisplaySettings::load().print_mode;
}

}  // namespace lumivista::gui
