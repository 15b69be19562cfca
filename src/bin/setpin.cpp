// lumivista-setpin.exe: sets the operator PIN of the kiosk's PIN pad. The PIN
// (4 to 8 digits) is read from standard input, never from the command line,
// so it appears in no process list; only its salted hash is stored.
#include <iostream>

#include "common/log.hpp"
#include "config/operator_pin.hpp"

int main() {
  lumivista::log::init_from_env("lumivista=info");
  return lumivista::set_pin_main(std::cin, std::cout, std::cerr);
}
