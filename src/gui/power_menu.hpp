// The operator's power menu: restart, shut down, or make Explorer the shell
// again and restart. The machine goes down 3 s after the request; the kiosk
// keeps running until then.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/winlogon.hpp"

namespace lumivista::gui {

inline constexpr std::string_view kPowerMenuLog = "lumivista::gui::power_menu";

enum class PowerButton { Reboot, Shutdown, ExplorerReboot };

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};

struct PowerButtonLook {
  PowerButton button;
  std::string_view label;
  float text_size;
  std::optional<Rgb> colour;  // none: the theme's text colour
};
inline constexpr std::array<PowerButtonLook, 3> kPowerButtons = {
    PowerButtonLook{PowerButton::Reboot, "재부팅", 22, std::nullopt},
    PowerButtonLook{PowerButton::Shutdown, "시스템 종료", 22, Rgb{255, 100, 100}},
    PowerButtonLook{PowerButton::ExplorerReboot, "Explorer 부팅", 20, Rgb{100, 200, 255}},
};

// A tapped power button: logged, the Explorer shell restored first when
// asked (its failure is logged and the restart goes ahead), then the restart
// or shutdown started without waiting. A start failure changes nothing.
void run_power_button(PowerButton button,
                      const std::filesystem::path& winlogon_store = platform::winlogon_store_path());

}  // namespace lumivista::gui
