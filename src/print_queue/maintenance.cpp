#include "print_queue/maintenance.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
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

}  // namespace

size_t prune_done_folder(const fs::path& done) {
  struct Job {
    std::vector<fs::path> files;
    system_clock::time_point newest;
  };
  // Jobs in the order the listing first shows them, so equal times keep it.
  std::vector<Job> jobs;
  std::map<std::string, size_t> by_stem;
  for (auto& e : list_entries(done)) {
    if (!e.regular) continue;
    std::string stem = e.path.stem().string();
    auto [it, fresh] = by_stem.try_emplace(stem, jobs.size());
    if (fresh) jobs.push_back(Job{{}, e.written});
    Job& job = jobs[it->second];
    job.newest = std::max(job.newest, e.written);
    // The record goes last, so a job half removed still shows as a job.
    if (e.path.extension() == ".json") {
      job.files.push_back(std::move(e.path));
    } else {
      job.files.insert(job.files.begin(), std::move(e.path));
    }
  }
  if (jobs.size() <= kDoneJobsKept) return 0;
  std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.newest < b.newest; });
  size_t removed = jobs.size() - kDoneJobsKept;
  for (size_t i = 0; i < removed; ++i) {
    for (const auto& f : jobs[i].files) (void)platform::remove_file(f);
  }
  log::info(kTarget, "done 정리: {}개 삭제 (보존 {}개)", removed, kDoneJobsKept);
  return removed;
}

size_t prune_old_entries(const fs::path& folder, std::chrono::seconds max_age, const Clock& clock) {
  auto cutoff = clock.now() - max_age;
  size_t count = 0;
  for (const auto& e : list_entries(folder)) {
    if (e.written >= cutoff) continue;
    // A file only: a sub-folder is never deleted.
    (void)platform::remove_file(e.path);
    ++count;
  }
  return count;
}

void recover_orphan_claims(const fs::path& pending, const Clock& clock) {
  auto cutoff = clock.now() - kClaimMaxAge;
  for (const auto& e : list_entries(pending)) {
    auto at = e.name.rfind(kClaimMarker);
    if (at == std::string::npos) continue;
    // A claim's age counts from the claim: its job file keeps the time the
    // producer wrote it (the one-hour limit goes by that), while the rename
    // that made the claim set its status-change time.
    if (e.changed >= cutoff) continue;
    fs::path unclaimed = e.path.parent_path() / e.name.substr(0, at);
    if (platform::entry_facts(unclaimed)) {
      (void)platform::remove_file(e.path);
      continue;
    }
    if (auto moved = platform::rename_entry(e.path, unclaimed)) {
      log::info(kTarget, "고아 inflight 복원: {} → {}", path_text(e.path), path_text(unclaimed));
    } else {
      log::warn(kTarget, "고아 inflight 복원 실패 {}: {}", path_text(e.path), moved.error().to_string());
    }
  }
}

size_t remove_orphan_temp_files(const fs::path& pending) {
  size_t removed = 0;
  for (const auto& e : list_entries(pending)) {
    if (!e.regular) continue;
    auto writer = atomic_file::temp_file_writer(e.name);
    // Our own id at start is a former process's: we have written nothing yet.
    if (!writer || (*writer != platform::current_process_id() && platform::process_running(*writer))) continue;
    if (platform::remove_file(e.path)) ++removed;
  }
  return removed;
}

void run_queue_maintenance(const fs::path& pending, const fs::path& done, const fs::path& aborted,
                           const Clock& clock) {
  prune_done_folder(done);
  if (size_t n = prune_old_entries(pending, kPendingMaxAge, clock); n > 0) {
    log::info(kTarget, "pending 정리: {}개 파일 삭제", n);
  }
  recover_orphan_claims(pending, clock);
  if (size_t n = prune_old_entries(aborted, kAbortedMaxAge, clock); n > 0) {
    log::info(kTarget, "aborted 정리: 7일 이상 {}개 삭제", n);
  }
}

}  // namespace lumivista
