// lumivista-restarter.exe: the program restart's helper (restarter/restarter.hpp).
#include <string>
#include <vector>

#include "common/help.hpp"
#include "restarter/restarter.hpp"

namespace {

constexpr const char* kUsage = R"(Usage: lumivista-restarter.exe <pid> <executable> <printer image> <pause ms>
Started detached by a program that asks for its own restart: ends this user's
processes named <printer image> and the process <pid> (while it still runs
<executable>), waits <pause ms> and starts <executable> again unless a
process of its name runs by then. Exit status 2 for a bad command line.
  -h, --help  print this help and exit)";

}  // namespace

int main(int argc, char** argv) {
  if (lumivista::help::asks_for_help(argc, argv)) return lumivista::help::print_usage(kUsage);
  std::vector<std::string> args(argv + 1, argv + argc);
  return lumivista::restarter::restarter_main(args);
}
