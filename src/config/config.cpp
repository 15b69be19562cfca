#include "config/config.hpp"

#include <algorithm>

namespace lumivista {

BixolonConfig BixolonConfig::defaults() {
  BixolonConfig c;
  c.cups_printer_name = "SLP-DX423";
  c.label_width = 1200;
  c.label_height = 1800;
  c.density = 14;
  c.speed = 3;
  c.gap = 20;
  c.com_port = default_com_port();
  c.baud_rate = 115200;
  return c;
}

BixolonConfig BixolonConfig::clamped() const {
  BixolonConfig c = *this;
  c.density = std::min<uint8_t>(c.density, 20);
  c.speed = std::min<uint8_t>(c.speed, 6);
  return c;
}

std::string PushPrintConfig::default_server_url() { return "https://push.lumivista.example"; }
std::string PushPrintConfig::default_location() { return "lumist"; }

}  // namespace lumivista
