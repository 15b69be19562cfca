// The print-queue service: queue folders, workers, and the supervision loop
// that cleans the queue folders about once a minute.
#pragma once

#include <chrono>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "print_queue/maintenance.hpp"

namespace lumivista {

struct PrinterServiceOptions {
  // Wakes on a stop request; the loop and every worker wait through it.
  StopToken* stop = nullptr;
  const Clock* clock = &Clock::system();
  std::chrono::milliseconds step{10000};
  std::chrono::milliseconds maintenance_after{60000};
  // The age past which the clean-up gives back a claim no worker holds.
  std::chrono::milliseconds claim_max_age = kClaimMaxAge;
  // Added to the clock's wall time once the service has run this long.
  std::chrono::milliseconds clock_offset{0};
  std::chrono::milliseconds clock_offset_after{0};

  // The defaults, with what tests set at start: LUMIVISTA_PRINTER_MAINTENANCE_MS
  // (the clean-up's period; the loop's step becomes a sixth of it, as 10 s
  // is of 60 s), LUMIVISTA_PRINTER_CLAIM_AGE_MS (whole milliseconds, at least
  // 1), LUMIVISTA_PRINTER_CLOCK_OFFSET_MS (milliseconds added to the wall
  // clock, either sign) from LUMIVISTA_PRINTER_CLOCK_OFFSET_AFTER_MS after
  // the start on (default 0).
  static PrinterServiceOptions from_environment();
};

// Runs until the stop token is stopped (never, in a real run without one).
// Fails only during start-up: a queue folder or the HTTP client that cannot
// be made.
Status run_printer_service(const PrinterServiceOptions& options);

}  // namespace lumivista
