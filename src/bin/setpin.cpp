// lumivista-setpin.exe: sets the operator PIN of the kiosk's PIN pad. The PIN
// (4 to 8 digits) is read from standard input, never from the command line,
// so it appears in no process list; only its salted hash is stored.
#include <iostream>

#include "common/help.hpp"
#include "common/log.hpp"
#include "common/program_end.hpp"
#include "config/operator_pin.hpp"

namespace {

constexpr const char* kUsage = R"(Usage: lumivista-setpin.exe    (the PIN on standard input: echo 2580 | lumivista-setpin.exe)
Sets the operator PIN (4 to 8 digits, read from standard input) of the PIN pad
and the web login. Only a salted hash is stored, as pin_hash in
display_settings.json of $ProgramData/LumiVista (/var/lib/LumiVista when
ProgramData is unset).
  -h, --help  print this help and exit)";

}  // namespace

int main(int argc, char** argv) {
  if (lumivista::help::asks_for_help(argc, argv)) return lumivista::help::print_usage(kUsage);
  lumivista::log::init_from_env("lumivista=info");
  lumivista::end_program(lumivista::set_pin_main(std::cin, std::cout, std::cerr));
}
