/*
 * Runs the endless loop of one print worker over a folder of pending job files. Each scan walks
 * the files in name order, claims those this worker may take, and carries a claimed job through
 * reading, connecting, printing and filing. A job that can't be read is moved to the aborted
 * folder, while a connection or print failure gives the claim back for a later try. The outcome of
 * each job decides how long the loop waits, either for the whole printer or for that one file.
 */
#include "printer/parallel.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <span>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "print_queue/queue.hpp"
#include "printer/reports.hpp"

namespace lumivista {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "lumivista::printer::parallel";

// ["a", "b"], as the accepted list shows in the skip line.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += text::json_escape(items[i]);
    out += '"';
  }
  return out + "]";
}

class Runner {
 public:
  // Keeps only a reference, so the worker must outlive the runner.
  explicit Runner(PrintWorker& w) : w_(w), aborted_(aborted_dir_for(w.done_dir)) {}

  void run() {
    log::info(kTarget, "[{}] 워커 시작", w_.label);
    while (!stopped()) scan();
    log::info(kTarget, "[{}] 워커 종료", w_.label);
  }

 private:
  // How a job's handling ended, for the retry waits.
  enum class Outcome { Handled, PrinterDown, PrintFailed };

  // Without a stop flag the worker runs for good.
  bool stopped() const { return w_.stop && w_.stop->load(); }

  // Doubles the wait with each failure up to the limit. With retry_ms 1000 and retry_max_ms 5000,
  // failures 1 to 4 give 1000, 2000, 4000 and 5000, the last cut down from 8000. The floor of 1 ms
  // keeps a zero setting from giving no wait.
  std::chrono::milliseconds retry_wait(unsigned failures) const {
    uint64_t wait = w_.retry_ms;
    for (unsigned i = 1; i < failures && wait < w_.retry_max_ms; ++i) wait *= 2;
    return std::chrono::milliseconds(std::max<uint64_t>(std::min(wait, w_.retry_max_ms), 1));
  }

  void scan() {
    auto paths = list_job_files(w_.pending_dir);
    std::stable_sort(paths.begin(), paths.end(),
                     [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    forget_holds_not_in(paths);
    bool claimed = false;
    bool printer_down = false;
    for (const auto& path : paths) {
      // Stopping is looked at between jobs, so a job already claimed is carried to its end first.
      if (stopped()) return;
      if (held(path)) continue;
      // Checked before claiming, so that a job meant for another worker's paper stays free for it.
      if (!accepts(path)) continue;
      auto claim = claim_job(path, w_.label, *w_.clock);
      switch (claim.kind) {
        case ClaimResult::Kind::Skipped:
        case ClaimResult::Kind::Lost: continue;
        case ClaimResult::Kind::Failed:
          log::warn(kTarget, "[{}] claim 오류 ({}): {}", w_.label, path_text(path), claim.error.to_string());
          continue;
        case ClaimResult::Kind::Claimed: break;
      }
      log::debug(kTarget, "[{}] claim 성공: {}", w_.label, path_text(claim.claim));
      Outcome outcome = Outcome::Handled;
      if (auto s = process_claimed_job(claim.claim, outcome); !s) {
        log::error(kTarget, "[{}] job 처리 실패: {}", w_.label, s.error().to_string());
      }
      claimed = true;
      if (outcome == Outcome::PrintFailed) {
        // Keyed by the name in pending, which the next scan sees again once the claim is given
        // back. Only this file waits; the jobs behind it still get their turn.
        Hold& h = holds_[path.filename().string()];
        ++h.failures;
        h.until = w_.clock->steady() + retry_wait(h.failures);
      } else {
        holds_.erase(path.filename().string());
      }
      if (outcome == Outcome::PrinterDown) {
        // Every further job of this scan would meet the same printer.
        printer_down = true;
        break;
      }
    }
    if (printer_down) {
      w_.sleeper->sleep_for(retry_wait(connect_failures_));
    } else if (!claimed) {
      // Reached when nothing was claimed, also when every file is on hold. After a scan that
      // claimed something the folder is listed again at once.
      w_.sleeper->sleep_for(std::chrono::milliseconds(w_.idle_ms));
    }
  }

  // The paper-type check, only for a worker with accepted paper types. A job
  // file that cannot be read yet is passed over and looked at next time.
  bool accepts(const fs::path& path) const {
    if (!w_.accepted_paper_types) return true;
    auto job = read_queue_job(path);
    if (!job) return false;
    // A job without a paper type is taken only when "default" itself is in the accepted list.
    std::string paper = job->paper_type.value_or("default");
    const auto& accepted = *w_.accepted_paper_types;
    if (std::find(accepted.begin(), accepted.end(), paper) != accepted.end()) return true;
    log::debug(kTarget, "[{}] paperType={} 거부 (수락: {}) → skip", w_.label, paper, quoted_list(accepted));
    return false;
  }

  bool held(const fs::path& path) const {
    auto it = holds_.find(path.filename().string());
    return it != holds_.end() && w_.clock->steady() < it->second.until;
  }

  // Keeps the map from growing, and lets a new file under an old name start without the old wait.
  void forget_holds_not_in(const std::vector<fs::path>& paths) {
    if (holds_.empty()) return;
    std::set<std::string> present;
    for (const auto& p : paths) present.insert(p.filename().string());
    std::erase_if(holds_, [&](const auto& h) { return !present.contains(h.first); });
  }

  bool wants_report(const QueueJob& job) const { return w_.client && !job.server_url.empty(); }

  // The caller sets `outcome` to Handled beforehand, and only a failed connection or print changes
  // it. An error returned with Handled therefore means that the job is not put on hold.
  Status process_claimed_job(const fs::path& claim, Outcome& outcome) {
    auto job = read_queue_job(claim);
    if (!job) {
      (void)move_claim_to_aborted(claim, aborted_);
      const char* what = job.error().kind == QueueJobError::Kind::Read ? "메타 파일 읽기 실패" : "메타 파싱 실패";
      return fail("[{}] {} → aborted 이동: {}", w_.label, what, job.error().error.to_string());
    }
    log::info(kTarget, "[{}] 인쇄 시작 [{}] img={} copies={}", w_.label, job->job_id, job->image_path, job->copies);

    // Only an image beside the job in `pending` is printed and later moved.
    fs::path image_path = job->image_path;
    // The folder check comes before the read, so a path outside pending is never opened. This all
    // happens before connecting: a job without a usable image is filed even while the printer is
    // down.
    auto image = [&]() -> Result<std::string> {
      if (auto inside = check_image_in_folder(image_path, w_.pending_dir); !inside) return fail(inside.error());
      return atomic_file::read(image_path);
    }();
    if (!image) {
      std::string cause = image.error().to_string();
      if (wants_report(*job) && !job->job_id.empty()) {
        send_job_status_report(*w_.client, job->server_url, job->job_id, job->device_id, w_.label, "aborted",
                               fmt::format("이미지 파일 읽기 실패: {}", cause));
      }
      (void)move_claim_to_aborted(claim, aborted_);
      return fail("[{}] 이미지 파일 읽기 실패 → aborted 이동: {}", w_.label, cause);
    }

    Printer& printer = *w_.printer;
    if (!printer.status().is_ready()) {
      if (auto c = printer.connect(); !c) {
        // Set before the claim is given back, so the scan still ends and waits if that step fails
        // too.
        outcome = Outcome::PrinterDown;
        ++connect_failures_;
        if (auto r = revert_claim(claim); !r) return r;
        return fail("[{}] 연결 실패 → claim 되돌림: {}", w_.label, c.error().to_string());
      }
      connect_failures_ = 0;
    }
    // One printer object serves all jobs, so both settings are passed each time, or a job could
    // print with those of the job before.
    printer.set_paper_size(job->paper_size);
    printer.set_borderless(job->borderless);
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(image->data()), image->size());
    auto printed = printer.print(bytes, job->copies);
    if (!printed) {
      outcome = Outcome::PrintFailed;
      if (auto r = revert_claim(claim); !r) return r;
      return fail("[{}] 인쇄 실패 → claim 되돌림: {}", w_.label, printed.error().to_string());
    }
    log::info(kTarget, "[{}] 인쇄 완료 [{}]: {}", w_.label, job->job_id, *printed);

    // Sent before filing, because the paper is already out even if the files can't be moved.
    if (wants_report(*job)) {
      send_job_status_report(*w_.client, job->server_url, job->job_id, job->device_id, w_.label, "completed");
    }
    if (auto filed = move_claim_to_done(claim, image_path, w_.done_dir); !filed) {
      // Printed already: the claim must not be given back to print again.
      if (auto marked = mark_claim_printed(claim); !marked) {
        log::warn(kTarget, "[{}] {}", w_.label, marked.error().to_string());
      }
      return filed;
    }
    log::info(kTarget, "[{}] 완료 [{}]", w_.label, job->job_id);
    return ok();
  }

  struct Hold {
    unsigned failures = 0;
    std::chrono::steady_clock::time_point until;
  };

  PrintWorker& w_;
  fs::path aborted_;
  // Failed connections since the last successful one, kept across scans so that the wait keeps
  // growing.
  unsigned connect_failures_ = 0;
  // Jobs whose print failed, by file name, and when they may be tried again.
  std::map<std::string, Hold> holds_;
};

}  // namespace

// Takes the worker by value, which keeps it alive for the runner's reference until the loop ends.
void PrintWorker::run(PrintWorker worker) {
  Runner runner(worker);
  runner.run();
}

}  // namespace lumivista
