// lumivista-restarter.exe: the program restart's helper (restarter/restarter.hpp).
#include <string>
#include <vector>

#include "common/help.hpp"
#include "common/program_end.hpp"
#include "restarter/restarter.hpp"

namespace {

// Checks for a help request, then hands the bare arguments to restarter_main and ends with the
// status it returns. Nothing is validated here.
constexpr const char* kUsage = R"(Usage: lumivista-restarter.exe <pid> <executable> <printer image> <pause ms>
Started detached by a program that asks for its own restart: ends the
running <printer image> and the process <pid> (while it is still the running
copy of <executable>), waits <pause ms> and starts <executable> again unless
a copy of it runs by then; one restart of a program at a time, and none when
it has been restarted since. Exit status 2 for a bad command line.
  -h, --help  print this help and exit)";

}  // namespace

int main(int argc, char** argv) {
  if (lumivista::help::asks_for_help(argc, argv)) return lumivista::help::print_usage(kUsage);
  // Starting at argv + 1 leaves out the program name, so the process id is args[0] and the pause
  // args[3]; a complete command line gives four strings.
  std::vector<std::string> args(argv + 1, argv + argc);
  lumivista::end_program(lumivista::restarter::restarter_main(args));
}
