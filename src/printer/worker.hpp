// The print worker: one thread per usable printer profile, each with its own
// driver, all scanning the same `pending` folder and taking jobs by renaming
// them. The rename is the only arbitration between them; they share nothing
// else but the HTTP client, the record of refused pictures and that of the
// claims they hold.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/http_client.hpp"
#include "print_queue/held_claims.hpp"
#include "printer/picture_refusals.hpp"
#include "printer/printer.hpp"

namespace lumivista {

struct PrintWorker {
  // The printer profile's id: opens every log line, ends every claim name and
  // is sent as "printer_id" in status reports.
  std::string label;
  std::filesystem::path pending_dir;
  std::filesystem::path done_dir;  // `aborted` lies beside it
  // None: every job is taken without looking into it.
  std::optional<std::vector<std::string>> accepted_paper_types;
  // Without a client no status report is sent.
  std::shared_ptr<const http::Client> client;
  // The service's record of pictures its workers cannot print, shared by all
  // of them, and this worker's number in it. Without one, a picture this
  // printer cannot print is filed at once, as if no other worker accepted it.
  std::shared_ptr<PictureRefusals> refusals;
  size_t number = 0;
  // The service's record of the claims its workers hold, which its clean-up
  // never takes: each claim is recorded as it is made and held until its
  // job's handling has ended. Without one the claims are only files.
  std::shared_ptr<HeldClaims> held;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<Printer> printer;
  // Wait after a scan that claimed nothing.
  uint64_t idle_ms = 200;
  // A failing printer is left alone for a while instead of being tried again
  // at once: after a failed connection the worker waits, after a failed print
  // that job waits; the wait doubles from retry_ms up to retry_max_ms and
  // starts again after a success.
  uint64_t retry_ms = 1000;
  uint64_t retry_max_ms = 30000;
  // Every wait goes through the sleeper (a StopToken wakes it on stop; set the
  // stop flag first); the clock tells a job file's age and times the retry
  // waits.
  Sleeper* sleeper = &Sleeper::real();
  const Clock* clock = &Clock::system();

  // Scans until the stop flag is seen set, then returns; the worker and its
  // printer are released on return. No error leaves the loop.
  static void run(PrintWorker worker);
};

}  // namespace lumivista
