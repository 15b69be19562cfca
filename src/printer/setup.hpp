// Turns the stored printer profiles into running print workers, bringing the
// stored list up to date on the way.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/clock.hpp"
#include "common/http_client.hpp"
#include "config/config.hpp"
#include "config/display_settings.hpp"
#include "print_queue/held_claims.hpp"
#include "printer/profile.hpp"

namespace lumivista {

struct WorkerHandle {
  std::string label;
  std::shared_ptr<std::atomic<bool>> stop;
  std::thread thread;
};

// The accepted paper types of a worker under a print mode: blocked, or an
// optional list (none: every paper type).
struct PaperTypesBlocked {};
using ModePaperTypes = std::variant<PaperTypesBlocked, std::optional<std::vector<std::string>>>;
ModePaperTypes paper_types_for_mode(PrintMode mode, PrinterModel model,
                                    const std::optional<std::vector<std::string>>& own);

struct WorkerOptions {
  // Every worker waits through this sleeper, so one stop request wakes them all.
  Sleeper* sleeper = &Sleeper::real();
  const Clock* clock = &Clock::system();
  uint64_t idle_ms = 200;
  // Where the workers record the claims they hold, for the service's clean-up.
  std::shared_ptr<HeldClaims> held;
};

// Loads printers.json from the data folder, migrates it, and starts one
// worker thread per usable enabled profile. Never fails.
std::vector<WorkerHandle> build_print_workers(const Config& config, const std::filesystem::path& pending,
                                              const std::filesystem::path& done,
                                              std::shared_ptr<const http::Client> client,
                                              const WorkerOptions& options = {});

}  // namespace lumivista
