// One clean-up pass over the queue folders: bounds `done`, `pending` and
// `aborted`, and gives back claims whose worker has gone. It never fails and
// never creates a folder; every step runs even when an earlier one did nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>

#include "common/clock.hpp"

namespace lumivista {

inline constexpr size_t kDoneJobsKept = 10;
// How long, and how many of them, `done` keeps the records of server jobs
// (those with a server_url) after their pictures went.
inline constexpr std::chrono::seconds kServerRecordMaxAge{30 * 86400};
inline constexpr size_t kServerRecordsKept = 10000;
inline constexpr std::chrono::seconds kPendingMaxAge{3600};
inline constexpr std::chrono::seconds kClaimMaxAge{300};
inline constexpr std::chrono::seconds kAbortedMaxAge{604800};

class HeldClaims;

// What a clean-up pass goes by beside its folders.
struct CleanUpSettings {
  const Clock* clock = &Clock::system();
  std::chrono::milliseconds claim_max_age = kClaimMaxAge;
  // The claims the workers of the running service hold in `pending` (none
  // outside the service): never given back or deleted, whatever their age,
  // nor the pictures in `pending` their workers hold with them, by name.
  // The pending steps run under their lock.
  const HeldClaims* held = nullptr;
};

// Steps 1 to 4 in order, with ages measured against the clock's wall time.
// In `pending` the printed mark of a server job (see mark_claim_printed)
// stays as long as `done` keeps the record of a filed one (kServerRecordMaxAge).
void run_queue_maintenance(const std::filesystem::path& pending, const std::filesystem::path& done,
                           const std::filesystem::path& aborted, const CleanUpSettings& settings);
void run_queue_maintenance(const std::filesystem::path& pending, const std::filesystem::path& done,
                           const std::filesystem::path& aborted, const Clock& clock = Clock::system());

// Keeps the pictures of the ten newest jobs of `done`. A job is every file
// sharing one name before the extension (its record and its images, whatever
// their extension), dated by its newest file. An older job loses its images,
// and its record too unless it is a server job's (a server_url) written in
// the last 30 days. Records alone stay while younger than 30 days, the
// newest 10,000 of them. Returns the number of images removed.
size_t prune_done_folder(const std::filesystem::path& done, const Clock& clock = Clock::system());

// Deletes every file of `folder` last written before now − max_age; returns
// the number of entries it tried to delete.
size_t prune_old_entries(const std::filesystem::path& folder, std::chrono::seconds max_age,
                         const Clock& clock = Clock::system());

// Gives back (or, when the job file is there again, deletes) the claims of
// `pending` older than the claim limit (kClaimMaxAge), counted from the claim
// (the rename, which sets the status-change time and keeps the last-write
// time).
void recover_orphan_claims(const std::filesystem::path& pending, const Clock& clock = Clock::system());

}  // namespace lumivista
