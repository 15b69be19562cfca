// The print-queue service: queue folders, workers, and the supervision loop
// that cleans the queue folders about once a minute.
#pragma once

#include <chrono>

#include "common/clock.hpp"
#include "common/error.hpp"

namespace lumivista {

struct PrinterServiceOptions {
  // Wakes on a stop request; the loop and every worker wait through it.
  StopToken* stop = nullptr;
  const Clock* clock = &Clock::system();
  std::chrono::milliseconds step{10000};
  std::chrono::milliseconds maintenance_after{60000};
};

// Runs until the stop token is stopped (never, in a real run without one).
// Fails only during start-up: a queue folder or the HTTP client that cannot
// be made.
Status run_printer_service(const PrinterServiceOptions& options);

}  // namespace lumivista
