// lumivista-printer.exe: empties the print queue onto the configured printers.
#include <cstdio>

#include "common/clock.hpp"
#include "common/help.hpp"
#include "common/log.hpp"
#include "common/program_end.hpp"
#include "common/program_names.hpp"
#include "platform/program_lock.hpp"
#include "platform/signals.hpp"
#include "printer/service.hpp"

namespace {

constexpr const char* kUsage = R"(Usage: lumivista-printer.exe
The print-queue service: prints the jobs of pending/ in $ProgramData/LumiVista
(/var/lib/LumiVista when ProgramData is unset) on the printers of
printers.json there, and runs until it is ended (SIGTERM ends it in order).
Reads config.toml from the working folder. It has no options; other
arguments are ignored.
  -h, --help  print this help and exit)";

}  // namespace

int main(int argc, char** argv) {
  if (lumivista::help::asks_for_help(argc, argv)) return lumivista::help::print_usage(kUsage);
  lumivista::log::set_filter("lumivista_printer=debug,info");
  // One printer service per print queue: a second copy ends at once.
  namespace platform = lumivista::platform;
  if (auto own = platform::hold_program_lock_or_say_why(lumivista::program::kPrinter, "lumivista_printer");
      own != platform::OwnLock::Held) {
    return own == platform::OwnLock::AnotherCopy ? 0 : 1;
  }

  // SIGTERM and SIGINT end the service in order, and so does another copy
  // holding a new lock file: the picture being sent is finished first.
  static lumivista::StopToken stop;
  platform::on_termination_request([] { stop.stop(); });
  platform::keep_program_lock(lumivista::program::kPrinter, "lumivista_printer", [] { stop.stop(); });

  auto options = lumivista::PrinterServiceOptions::from_environment();
  options.stop = &stop;
  auto result = lumivista::run_printer_service(options);
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().full().c_str());
    lumivista::end_program(1);
  }
  lumivista::end_program(0);
}
