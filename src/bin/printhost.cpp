// lumivista-printhost.exe: runs the built-in print scripts where there is no
// powershell.exe, with the same command line, printing through CUPS.
#include <strings.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/help.hpp"
#include "common/program_end.hpp"
#include "printer/print_host.hpp"

namespace {

constexpr const char* kUsage = R"(Usage: lumivista-printhost.exe [-NoProfile] [-NonInteractive] [-ExecutionPolicy <policy>]
                             -File <script.ps1> [script arguments]
Stands in for powershell.exe where none is installed: carries out the
printer service's two built-in print scripts through CUPS (CUPS_SERVER names
the scheduler). Exit status 64 for a command line PowerShell would refuse.
  -h, --help  print this help and exit (before -File))";

}  // namespace

int main(int argc, char** argv) {
  // The arguments after -File belong to the script.
  int own = 1;
  while (own < argc && ::strcasecmp(argv[own], "-File") != 0) ++own;
  if (lumivista::help::asks_for_help(own, argv, {"-ExecutionPolicy"})) return lumivista::help::print_usage(kUsage);
  std::vector<std::string> args(argv + 1, argv + argc);
  lumivista::CupsPrintHostBackend backend;
  lumivista::PrintHostOutcome outcome = lumivista::run_print_host(args, backend);
  std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
  std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
  lumivista::end_program(outcome.exit_code);
}
