// lumivista-printhost.exe: runs the built-in print scripts where there is no
// powershell.exe, with the same command line, printing through CUPS.
#include <cstdio>
#include <string>
#include <vector>

#include "printer/print_host.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  lumivista::CupsPrintHostBackend backend;
  lumivista::PrintHostOutcome outcome = lumivista::run_print_host(args, backend);
  std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
  std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  return outcome.exit_code;
}
