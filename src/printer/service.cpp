/*
 * Runs the print queue from start-up to an orderly stop. It makes the folders, clears leftover
 * temporary files and starts the workers, then stays in a loop that sleeps a step at a time and
 * cleans the queue when the period has passed. Workers and clean-up share one clock and one set of
 * held claims. A stop request ends the loop, and the workers are joined before the function
 * returns.
 */
#include "printer/service.hpp"

#include <algorithm>
#include <memory>
#include <optional>

#include "common/atomic_file.hpp"
#include "common/http_client.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "config/display_settings.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "print_queue/folders.hpp"
#include "print_queue/held_claims.hpp"
#include "print_queue/maintenance.hpp"
#include "printer/setup.hpp"

namespace lumivista {

namespace {

constexpr const char* kTarget = "lumivista_printer";

}  // namespace

PrinterServiceOptions PrinterServiceOptions::from_environment() {
  using std::chrono::milliseconds;
  PrinterServiceOptions o;
  if (auto period = platform::env_millis("LUMIVISTA_PRINTER_MAINTENANCE_MS")) {
    o.maintenance_after = *period;
    // A period of 3000 ms gives a step of 500 ms; a period over 60 s leaves the step at 10 s. The
    // floor of 1 ms keeps a tiny period from making the loop spin without sleeping.
    o.step = std::min(o.step, std::max(*period / 6, milliseconds(1)));
  }
  if (auto age = platform::env_millis("LUMIVISTA_PRINTER_CLAIM_AGE_MS")) o.claim_max_age = *age;
  if (auto offset = platform::env_integer("LUMIVISTA_PRINTER_CLOCK_OFFSET_MS")) o.clock_offset = milliseconds(*offset);
  if (auto after = platform::env_millis("LUMIVISTA_PRINTER_CLOCK_OFFSET_AFTER_MS", 0)) o.clock_offset_after = *after;
  return o;
}

Status run_printer_service(const PrinterServiceOptions& options) {
  const ShiftedClock shifted(*options.clock, options.clock_offset,
                             options.clock->steady() + options.clock_offset_after);
  // The workers get a pointer to this clock, which may be the local `shifted`, so they must be
  // joined before this frame ends.
  const Clock& clock = options.clock_offset.count() == 0 ? *options.clock : shifted;
  Config config = Config::load("config.toml");
  const QueueFolders queue(data_dir());
  if (auto made = queue.create_all(); !made) return made;
  const auto pending = queue.pending();
  // Half files of a writer killed mid-write would wait an hour for the clean-up.
  if (size_t removed = atomic_file::remove_orphan_temp_files(pending, platform::process_running); removed > 0) {
    log::info(kTarget, "pending 임시 파일 정리: {}개 삭제", removed);
  }
  http::ClientOptions client_options;
  client_options.timeout = std::chrono::milliseconds(10000);
  auto client = std::make_shared<const http::Client>(client_options);

  // The claims the workers hold, which the clean-up never takes.
  auto held = std::make_shared<HeldClaims>();
  WorkerOptions worker_options;
  if (options.stop) worker_options.sleeper = options.stop;
  worker_options.clock = &clock;
  worker_options.held = held;
  auto workers = build_print_workers(config, pending, queue.done(), client, worker_options);
  // Not a failure: the loop below still runs and keeps cleaning the folders.
  if (workers.empty()) log::error(kTarget, "실행 가능한 프린터 워커가 없습니다 — printers.json 또는 config.toml 확인");
  log::info(kTarget, "Printer 시작: {}개 워커 / 큐 감시 {}", workers.size(), pending.string());

  Sleeper& sleeper = options.stop ? static_cast<Sleeper&>(*options.stop) : Sleeper::real();
  const CleanUpSettings clean_up{
      .clock = &clock, .claim_max_age = options.claim_max_age, .held = held.get()};
  auto last = clock.steady();
  while (!(options.stop && options.stop->stopped())) {
    sleeper.sleep_for(options.step);
    // Checked again because a stop can end the sleep early, and no clean-up should start after it.
    if (options.stop && options.stop->stopped()) break;
    if (clock.steady() - last > options.maintenance_after) {
      run_queue_maintenance(pending, queue.done(), queue.aborted(), clean_up);
      // Read anew after the clean-up, so the time it took does not count towards the next period.
      last = clock.steady();
    }
  }
  // An orderly stop: every worker finishes the picture in hand and leaves.
  log::info(kTarget, "종료 요청: 진행 중인 인쇄를 마치고 종료");
  // Every flag is set before the first join, so the workers wind down side by side instead of one
  // after another.
  for (auto& w : workers) w.stop->store(true);
  for (auto& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
  log::info(kTarget, "Printer 종료");
  return ok();
}

}  // namespace lumivista
