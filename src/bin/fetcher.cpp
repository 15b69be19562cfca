// lumivista-fetcher.exe: brings the push-print server's jobs into the print
// queue. Arguments but --help are ignored.
#include <cstdio>

#include "common/help.hpp"
#include "common/program_end.hpp"
#include "fetcher/fetcher_main.hpp"

namespace {

// Runs fetcher_main after the help check and turns the reason it came back into an exit status,
// with a message on stderr for failures that carry an error. The checks form a chain that relies
// on end_program not returning; otherwise a handled case would run on into the ones below.
constexpr const char* kUsage = R"(Usage: lumivista-fetcher.exe
Brings the push-print server's jobs ([push_print] and [central] base_url of
config.toml, read from the working folder) into the print queue, pending/ of
$ProgramData/LumiVista (/var/lib/LumiVista when ProgramData is unset), and
runs until it is ended. It has no options; other arguments are ignored.
  -h, --help  print this help and exit)";

}  // namespace

int main(int argc, char** argv) {
  if (lumivista::help::asks_for_help(argc, argv)) return lumivista::help::print_usage(kUsage);
  auto stop = lumivista::fetcher::fetcher_main();
  // A second copy is no failure: status 0 and no message.
  if (stop.kind == lumivista::fetcher::StartupStop::Kind::AnotherCopy) lumivista::end_program(0);
  if (stop.kind == lumivista::fetcher::StartupStop::Kind::NoLock) lumivista::end_program(1);
  if (stop.kind == lumivista::fetcher::StartupStop::Kind::Fatal) {
    std::fprintf(stderr, "%s\n", stop.error.to_string().c_str());
    lumivista::end_program(2);
  }
  // Every remaining kind ends with 1, as NoLock does; only this message tells them apart.
  std::fprintf(stderr, "Error: %s\n", stop.error.full().c_str());
  lumivista::end_program(1);
}
