// lumivista-display: the kiosk's full-screen display program.
#include <string>
#include <vector>

#include "common/help.hpp"
#include "common/program_end.hpp"
#include "display/display_main.hpp"

namespace {

// Prints this text when help is asked for; otherwise copies the command line into strings, runs
// display_main on them and ends the process with its result. Options are interpreted behind
// display_main, not here, so a new one needs its line in this text as well.
constexpr const char* kUsage = R"(Usage: lumivista-display.exe [--windowed] [--no-backend] [--version]
The kiosk screen with its web administration (on the port of [admin] in
config.toml, 18099 when unset); starts the printer service and the fetcher
when they do not run. Reads config.toml from the working folder and keeps its
data in $ProgramData/LumiVista (/var/lib/LumiVista when ProgramData is unset).
  --windowed    a 600x1000 window, no keyboard lock-down
  --no-backend  do not start lumivista-printer.exe and lumivista-fetcher.exe
  --version     print the version and exit
  -h, --help    print this help and exit
Other arguments are ignored.)";

}  // namespace

int main(int argc, char** argv) {
  if (lumivista::help::asks_for_help(argc, argv)) return lumivista::help::print_usage(kUsage);
  // The program name stays at index 0, so with "--windowed" alone args holds two strings and the
  // option is args[1].
  std::vector<std::string> args(argv, argv + argc);
  lumivista::end_program(lumivista::display::display_main(args));
}
