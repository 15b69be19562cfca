// lumivista-printer.exe: empties the print queue onto the configured printers.
#include <csignal>
#include <cstdio>
#include <thread>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "printer/service.hpp"

int main() {
  lumivista::log::set_filter("lumivista_printer=debug,info");

  // SIGTERM and SIGINT end the service in order: they are taken by a thread
  // of their own instead of an asynchronous handler.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  static lumivista::StopToken stop;
  std::thread([signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    stop.stop();
  }).detach();

  lumivista::PrinterServiceOptions options;
  options.stop = &stop;
  auto result = lumivista::run_printer_service(options);
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().full().c_str());
    return 1;
  }
  return 0;
}
