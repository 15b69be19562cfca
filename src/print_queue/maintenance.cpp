#include "print_queue/maintenance.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/safe_path.hpp"
#include "common/text.hpp"
#include "platform/files.hpp"
#include "print_queue/held_claims.hpp"
#include "print_queue/queue.hpp"

namespace lumivista {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

constexpr std::string_view kTarget = "lumivista_printer";

struct Entry {
  fs::path path;
  std::string name;
  system_clock::time_point written;
  // The last status change: for a claim, the rename that made it.
  system_clock::time_point changed;
  bool regular = false;
};

// One listing of a folder; entries the listing or lstat cannot report are left out.
std::vector<Entry> list_entries(const fs::path& folder) {
  std::vector<Entry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    auto facts = platform::entry_facts(it->path());
    if (!facts) continue;
    Entry e;
    e.path = it->path();
    e.name = text::utf8_lossy(e.path.filename().string());
    e.written = facts->modified;
    e.changed = facts->changed;
    e.regular = facts->type != platform::EntryType::Folder;
    out.push_back(std::move(e));
  }
  return out;
}

// Whether a record is a server job's (it names a server_url). One that
// could not be read for the moment is kept as one: that tells nothing of
// the job.
bool is_server_job_record(const fs::path& record) {
  auto job = read_queue_job(record);
  if (!job) return job.error().kind == QueueJobError::Kind::Read && failed_for_the_moment(job.error().error);
  return !job->server_url.empty();
}

}  // namespace

size_t prune_done_folder(const fs::path& done, const Clock& clock) {
  struct Job {
    std::vector<fs::path> images;
    std::optional<Entry> record;
    system_clock::time_point newest;
  };
  // Jobs in the order the listing first shows them, so equal times keep it.
  std::vector<Job> jobs;
  std::map<std::string, size_t> by_stem;
  for (auto& e : list_entries(done)) {
    if (!e.regular) continue;
    std::string stem = e.path.stem().string();
    auto [it, fresh] = by_stem.try_emplace(stem, jobs.size());
    if (fresh) jobs.push_back(Job{{}, std::nullopt, e.written});
    Job& job = jobs[it->second];
    job.newest = std::max(job.newest, e.written);
    if (e.path.extension() == ".json") {
      job.record = std::move(e);
    } else {
      job.images.push_back(std::move(e.path));
    }
  }

  // The ten newest jobs keep their pictures; a record alone is a server
  // job's kept after its pictures went (or, seldom, one whose picture lay
  // elsewhere), dealt with below.
  std::vector<Job*> with_images;
  std::vector<Entry> records_alone;
  for (auto& job : jobs) {
    if (!job.images.empty()) {
      with_images.push_back(&job);
    } else if (job.record) {
      records_alone.push_back(std::move(*job.record));
    }
  }
  const auto record_cutoff = clock.now() - kServerRecordMaxAge;
  size_t images_removed = 0;
  if (with_images.size() > kDoneJobsKept) {
    std::stable_sort(with_images.begin(), with_images.end(),
                     [](const Job* a, const Job* b) { return a->newest < b->newest; });
    for (size_t i = 0; i < with_images.size() - kDoneJobsKept; ++i) {
      Job& job = *with_images[i];
      for (const auto& image : job.images) (void)platform::remove_file(image);
      images_removed += job.images.size();
      if (!job.record) continue;
      // A server may hand a printed job out again when its report was lost:
      // its record tells the fetcher it printed, long after the picture.
      if (job.record->written >= record_cutoff && is_server_job_record(job.record->path)) {
        records_alone.push_back(std::move(*job.record));
      } else {
        (void)platform::remove_file(job.record->path);
      }
    }
  }

  // Kept for 30 days, and only the newest 10,000 of them.
  std::erase_if(records_alone, [&](const Entry& e) {
    if (e.written >= record_cutoff) return false;
    (void)platform::remove_file(e.path);
    return true;
  });
  if (records_alone.size() > kServerRecordsKept) {
    std::stable_sort(records_alone.begin(), records_alone.end(),
                     [](const Entry& a, const Entry& b) { return a.written > b.written; });
    for (size_t i = kServerRecordsKept; i < records_alone.size(); ++i) (void)platform::remove_file(records_alone[i].path);
  }

  if (images_removed > 0) log::info(kTarget, "done 정리: {}개 삭제 (보존 {}개)", images_removed, kDoneJobsKept);
  return images_removed;
}

namespace {

// Deletes every file of `folder` last written before now − max_age that
// `keep` does not keep; returns the number of entries it tried to delete.
template <typename Keep>
size_t prune_entries(const fs::path& folder, std::chrono::seconds max_age, const Clock& clock, Keep keep) {
  auto cutoff = clock.now() - max_age;
  size_t count = 0;
  for (const auto& e : list_entries(folder)) {
    if (e.written >= cutoff || keep(e)) continue;
    // A file only: a sub-folder is never deleted.
    (void)platform::remove_file(e.path);
    ++count;
  }
  return count;
}

// What the workers of the running service hold in `pending`, by file name:
// their claims, and the pictures their records name there, which their
// filing moves to `done` after the record. Held by name, never found by
// reading the record: that is no longer in `pending` between the two moves.
struct InHand {
  std::set<std::string> claims;
  std::set<std::string> pictures;

  bool holds(const Entry& e) const {
    const std::string name = e.path.filename().string();
    return claims.contains(name) || pictures.contains(name);
  }
};

InHand in_hand(const fs::path& pending, const HeldClaims::Held& held) {
  InHand out;
  out.claims.insert(held.claims.begin(), held.claims.end());
  for (const auto& picture : held.pictures) {
    if (picture.has_filename() && lies_directly_in(pending, picture)) out.pictures.insert(picture.filename().string());
  }
  return out;
}

// A server may hand a printed job out again when its report was lost: the
// mark of a server job whose filing failed tells the fetcher it printed, for
// as long as `done` keeps the record of a filed one.
size_t prune_pending_folder(const fs::path& pending, const Clock& clock, const InHand& in_hand) {
  const auto record_cutoff = clock.now() - kServerRecordMaxAge;
  return prune_entries(pending, kPendingMaxAge, clock, [&](const Entry& e) {
    if (in_hand.holds(e)) return true;
    return e.regular && e.name.find(kPrintedMarker) != std::string::npos && e.written >= record_cutoff &&
           is_server_job_record(e.path);
  });
}

void recover_claims(const fs::path& pending, const Clock& clock, std::chrono::milliseconds max_age,
                    const InHand& in_hand) {
  auto cutoff = clock.now() - max_age;
  for (const auto& e : list_entries(pending)) {
    auto at = e.name.rfind(kClaimMarker);
    if (at == std::string::npos) continue;
    // A claim in hand is its worker's, whatever its age.
    if (in_hand.claims.contains(e.path.filename().string())) continue;
    // A claim's age counts from the claim: its job file keeps the time the
    // producer wrote it (the one-hour limit goes by that), while the rename
    // that made the claim set its status-change time.
    if (e.changed >= cutoff) continue;
    fs::path unclaimed = e.path.parent_path() / e.name.substr(0, at);
    if (auto there = platform::entry_facts(unclaimed); there || there.error().sys_errno() != ENOENT) {
      // Not known to be gone: nothing is given back over it.
      if (there) (void)platform::remove_file(e.path);
      continue;
    }
    if (auto moved = platform::rename_entry(e.path, unclaimed)) {
      log::info(kTarget, "고아 inflight 복원: {} → {}", path_text(e.path), path_text(unclaimed));
    } else {
      log::warn(kTarget, "고아 inflight 복원 실패 {}: {}", path_text(e.path), moved.error().to_string());
    }
  }
}

}  // namespace

size_t prune_old_entries(const fs::path& folder, std::chrono::seconds max_age, const Clock& clock) {
  return prune_entries(folder, max_age, clock, [](const Entry&) { return false; });
}

void recover_orphan_claims(const fs::path& pending, const Clock& clock) {
  recover_claims(pending, clock, kClaimMaxAge, InHand{});
}

void run_queue_maintenance(const fs::path& pending, const fs::path& done, const fs::path& aborted,
                           const CleanUpSettings& settings) {
  const Clock& clock = *settings.clock;
  prune_done_folder(done, clock);
  // Steps 2 and 3 under the lock of the held claims, so no claim is made
  // between a look at what is held and a removal or give-back.
  auto pending_steps = [&](const InHand& held) {
    if (size_t n = prune_pending_folder(pending, clock, held); n > 0) {
      log::info(kTarget, "pending 정리: {}개 파일 삭제", n);
    }
    recover_claims(pending, clock, settings.claim_max_age, held);
  };
  if (settings.held) {
    settings.held->while_locked([&](const auto& held) { pending_steps(in_hand(pending, held)); });
  } else {
    pending_steps(InHand{});
  }
  if (size_t n = prune_old_entries(aborted, kAbortedMaxAge, clock); n > 0) {
    log::info(kTarget, "aborted 정리: 7일 이상 {}개 삭제", n);
  }
}

void run_queue_maintenance(const fs::path& pending, const fs::path& done, const fs::path& aborted,
                           const Clock& clock) {
  run_queue_maintenance(pending, done, aborted, CleanUpSettings{.clock = &clock});
}

}  // namespace lumivista
