// lumivista-splash: the splash screen shown while the kiosk starts.
#include "common/help.hpp"
#include "common/program_end.hpp"
#include "splash/splash_main.hpp"

namespace {

// Prints this text on a help request, and otherwise runs splash_main and ends the process with its
// result; the check comes first, so asking for help does not cover the screen.
constexpr const char* kUsage = R"(Usage: lumivista-splash.exe
Covers the screen with splash.png, .jpg, .jpeg or .webp beside the program
(or a caption) until lumivista-display.exe runs, at most 60 s; Escape closes
it. It has no options; other arguments are ignored.
  -h, --help  print this help and exit)";

}  // namespace

int main(int argc, char** argv) {
  if (lumivista::help::asks_for_help(argc, argv)) return lumivista::help::print_usage(kUsage);
  lumivista::end_program(lumivista::splash::splash_main());
}
