// The claim loop: ask the push-print server for the next job, hand each job
// to a task of its own, and wait as the outcome of the pass decides.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/error.hpp"
#include "config/config.hpp"
#include "fetcher/job_task.hpp"

namespace lumivista::fetcher {

inline constexpr int kJobPermits = 3;
inline constexpr std::chrono::seconds kFailedPassWait{30};

// The device id: push_print.device_id when not empty, else $COMPUTERNAME
// when set (even empty), else "unknown".
std::string resolve_fetcher_device_id(const PushPrintConfig& push_print);

// Starts a job task; the default runs it on a detached thread.
using TaskSpawner = std::function<void(std::function<void()>)>;
void spawn_detached(std::function<void()> task);

// What the loop and its tasks share, fixed once start-up has filled it.
struct Fetcher {
  JobEnvironment env;
  std::string location;
  uint64_t poll_interval_secs = 60;
  JobPermits job_permits{kJobPermits};
  ActiveJobs active_jobs;
  TaskSpawner spawn = spawn_detached;
};

enum class ClaimPass { JobStarted, NoJob };

// One pass: claim-next, and for a job a free permit (waited for) and its task.
Result<ClaimPass> claim_next_job(Fetcher& fetcher);

// The wait after a pass: none after a job, the poll interval (at least 1 s)
// after no job, 30 s after a failure.
std::chrono::milliseconds wait_after(const Result<ClaimPass>& pass, uint64_t poll_interval_secs);

// Passes one after another for as long as `keep_going` says so (for ever in
// the program), each followed by its wait on the environment's sleeper.
void run_claim_loop(Fetcher& fetcher, const std::function<bool()>& keep_going = [] { return true; });

}  // namespace lumivista::fetcher
