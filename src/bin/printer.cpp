// lumivista-printer.exe: empties the print queue onto the configured printers.
#include <cstdio>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "platform/signals.hpp"
#include "printer/service.hpp"

int main() {
  lumivista::log::set_filter("lumivista_printer=debug,info");

  // SIGTERM and SIGINT end the service in order.
  static lumivista::StopToken stop;
  lumivista::platform::on_termination_request([] { stop.stop(); });

  lumivista::PrinterServiceOptions options;
  options.stop = &stop;
  auto result = lumivista::run_printer_service(options);
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().full().c_str());
    return 1;
  }
  return 0;
}
