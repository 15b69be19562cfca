#include "printer/worker.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <span>
#include <stdexcept>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/files.hpp"
#include "print_queue/queue.hpp"
#include "printer/reports.hpp"

namespace lumivista {

namespace fs = std::filesystem;

namespace {

// The worker's lines keep the target they have always had.
constexpr std::string_view kTarget = "lumivista::printer::parallel";

// Why a picture cannot be printed: the decoder's lines, or the driver's
// refusal.
std::string fault_reason(const PrintError& e) {
  return e.cause().chain().empty() ? e.to_string() : e.cause().full();
}

class Runner {
 public:
  explicit Runner(PrintWorker& w) : w_(w), aborted_(aborted_dir_for(w.done_dir)) {}

  void run() {
    log::info(kTarget, "[{}] 워커 시작", w_.label);
    if (w_.printer) w_.printer->set_stop_flag(w_.stop);
    while (!stopped()) {
      // Nothing a job holds may end the thread, and with it the service's
      // only worker for this printer: a scan that throws is a failed scan.
      try {
        scan();
      } catch (const std::exception& e) {
        log::error(kTarget, "[{}] 스캔 중 예외: {}", w_.label, e.what());
        w_.sleeper->sleep_for(std::chrono::milliseconds(std::max<uint64_t>(w_.idle_ms, 1)));
      }
    }
    log::info(kTarget, "[{}] 워커 종료", w_.label);
  }

 private:
  // How a job's handling ended, for the retry waits.
  enum class Outcome { Handled, PrinterDown, PrintFailed, PassedOver, LeftToOthers };

  bool stopped() const { return w_.stop && w_.stop->load(); }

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
      if (stopped()) return;
      if (held(path) || refused_here(path)) continue;
      if (!wants(path)) continue;
      // Held until this job's handling has ended, however it ends.
      HeldClaims::Hold in_hand;
      auto claim = w_.held ? w_.held->claim(path, w_.label, in_hand) : claim_job(path, w_.label);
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
      if (auto s = handle_claim(claim.claim, outcome, in_hand); !s) {
        log::error(kTarget, "[{}] job 처리 실패: {}", w_.label, s.error().to_string());
      }
      if (outcome == Outcome::PassedOver) continue;
      claimed = true;
      if (outcome == Outcome::Handled && w_.refusals) w_.refusals->forget(path.filename().string());
      if (outcome == Outcome::PrintFailed) {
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
      w_.sleeper->sleep_for(std::chrono::milliseconds(w_.idle_ms));
    }
  }

  // Whether to claim the job. A job file that cannot be read as a job is
  // passed over while it is young (a producer may still be writing it) and
  // claimed once older, to be filed under `aborted`. The paper-type check
  // only for a worker with accepted paper types; a worker without them takes
  // an older job file without looking into it.
  bool wants(const fs::path& path) const {
    const bool check_paper = w_.accepted_paper_types.has_value();
    const bool young = written_recently(path, *w_.clock);
    if (!check_paper && !young) return true;
    auto job = read_queue_job(path);
    if (!job) return !young;
    if (!check_paper) return true;
    std::string paper = job->paper_type.value_or("default");
    if (accepts_paper_type(w_.accepted_paper_types, paper)) return true;
    log::debug(kTarget, "[{}] paperType={} 거부 (수락: {}) → skip", w_.label, paper,
               text::quoted_list(*w_.accepted_paper_types));
    return false;
  }

  bool held(const fs::path& path) const {
    auto it = holds_.find(path.filename().string());
    return it != holds_.end() && w_.clock->steady() < it->second.until;
  }

  void forget_holds_not_in(const std::vector<fs::path>& paths) {
    if (holds_.empty()) return;
    std::set<std::string> present;
    for (const auto& p : paths) present.insert(p.filename().string());
    std::erase_if(holds_, [&](const auto& h) { return !present.contains(h.first); });
  }

  // A job whose picture this printer cannot print, left to other workers.
  bool refused_here(const fs::path& path) const {
    if (!w_.refusals || w_.refusals->empty()) return false;
    auto facts = platform::entry_facts(path);
    return facts && w_.refusals->refused({path.filename().string(), facts->modified}, w_.number);
  }

  bool wants_report(const QueueJob& job) const { return w_.client && !job.server_url.empty(); }

  // A job that can never print: reported "aborted" (when it names a server
  // and has an id) and filed under `aborted`.
  std::unexpected<Error> abort_job(const fs::path& claim, const QueueJob& job, const std::string& reason,
                                   std::string message) {
    if (wants_report(job) && !job.job_id.empty()) {
      send_job_status_report(*w_.client, job.server_url, job.job_id, job.device_id, w_.label, "aborted", reason);
    }
    (void)move_claim_to_aborted(claim, aborted_);
    return fail(std::move(message));
  }

  // A picture that no other try on this printer can print waits for the
  // other workers that accept its paper type, and is filed with its report
  // once each of them has refused it (at once when there is none).
  Status refuse_job(const fs::path& claim, const QueueJob& job, const std::string& refusal, Outcome& outcome) {
    if (w_.refusals) {
      auto facts = platform::entry_facts(claim);
      PictureRefusals::Job mark{claim_original_name(claim).value_or(claim.filename().string()),
                                facts ? facts->modified : std::chrono::system_clock::time_point{}};
      if (!w_.refusals->refuse(mark, w_.number, job.paper_type.value_or("default"), w_.clock->now())) {
        outcome = Outcome::LeftToOthers;
        if (auto r = revert_claim(claim); !r) return r;
        return fail("[{}] {} → 다른 프린터에 claim 되돌림: {}", w_.label, kNotPrintableHereText, refusal);
      }
    }
    return abort_job(claim, job, refusal,
                     fmt::format("[{}] {} → aborted 이동: {}", w_.label, kNotPrintableHereText, refusal));
  }

  // Rewrites the claim's copies to those not yet printed, so that the next
  // print asks for those alone; gives the copies owed. Should the record not
  // take the count, the job goes back whole: more copies rather than fewer.
  uint32_t keep_only_owed(const fs::path& claim, const QueueJob& job, uint32_t printed) {
    uint32_t owed = job.copies - std::min(printed, job.copies);
    if (owed < job.copies) {
      if (auto kept = set_claim_copies(claim, owed); !kept) {
        log::warn(kTarget, "[{}] {} → 전체 매수로 되돌림", w_.label, kept.error().full());
        owed = job.copies;
      }
    }
    return owed;
  }

  // A print the stop ended between two copies: the job goes back owing only
  // the copies not yet printed, so the next run prints those and no copy
  // twice.
  Status give_back_owed(const fs::path& claim, const QueueJob& job, uint32_t printed, const PrintError& stop,
                        Outcome& outcome) {
    outcome = Outcome::PassedOver;
    const uint32_t owed = keep_only_owed(claim, job, printed);
    if (auto r = revert_claim(claim); !r) return r;
    // What cut the copy in hand short, if anything.
    const std::string cause = stop.cause().chain().empty() ? std::string() : " — " + stop.cause().full();
    log::info(kTarget, "[{}] {} [{}]: {}/{}매 인쇄 → 남은 {}매 claim 되돌림{}", w_.label, kStoppedText, job.job_id,
              printed, job.copies, owed, cause);
    return ok();
  }

  // A print that failed for the printer's sake stays a failure (its wait,
  // its error line, no report), but goes back owing only the copies its
  // driver did not hand over whole, so none of those prints twice.
  Status give_back_failed(const fs::path& claim, const QueueJob& job, const PrintError& failure, Outcome& outcome) {
    outcome = Outcome::PrintFailed;
    const uint32_t handed = std::min(failure.copies_handed_over().value_or(0), job.copies);
    const uint32_t owed = handed > 0 ? keep_only_owed(claim, job, handed) : job.copies;
    if (auto r = revert_claim(claim); !r) return r;
    if (handed > 0) {
      log::info(kTarget, "[{}] 인쇄 실패 [{}]: {}/{}매 인쇄 → 남은 {}매 claim 되돌림", w_.label, job.job_id, handed,
                job.copies, owed);
    }
    // A cause the driver gives beside its line (why it refused a record)
    // is what the operator needs to act on.
    const std::string cause = failure.cause().chain().empty() ? std::string() : " — " + failure.cause().full();
    return fail("[{}] 인쇄 실패 → claim 되돌림: {}{}", w_.label, failure.to_string(), cause);
  }

  // A failed allocation or another exception fails this one job: its claim
  // is filed under `aborted`, so no restart meets it again.
  Status handle_claim(const fs::path& claim, Outcome& outcome, HeldClaims::Hold& in_hand) {
    try {
      return process_claimed_job(claim, outcome, in_hand);
    } catch (const std::exception& e) {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(claim, ec))) (void)move_claim_to_aborted(claim, aborted_);
      return fail("[{}] 작업 처리 중 예외 → aborted 이동: {}", w_.label, e.what());
    }
  }

  Status process_claimed_job(const fs::path& claim, Outcome& outcome, HeldClaims::Hold& in_hand) {
    auto job = read_queue_job(claim);
    if (!job) {
      // Claimed while young and readable, or by a worker that looked: a file
      // still being written is given back and waited for.
      if (written_recently(claim, *w_.clock) && revert_claim(claim)) {
        outcome = Outcome::PassedOver;
        return ok();
      }
      (void)move_claim_to_aborted(claim, aborted_);
      const char* what = job.error().kind == QueueJobError::Kind::Read ? "메타 파일 읽기 실패" : "메타 파싱 실패";
      return fail("[{}] {} → aborted 이동: {}", w_.label, what, job.error().error.to_string());
    }
    // The clean-up keeps it by this name until the hold ends, also while the
    // filing has moved the record and not yet the picture.
    in_hand.hold_picture(job->image_path);
    // A control character in the path (a NUL above all) refuses the job
    // below; the log shows it escaped.
    log::info(kTarget, "[{}] 인쇄 시작 [{}] img={} copies={}", w_.label, job->job_id, job->image_path, job->copies);

    if (job->copies > kMaxJobCopies) {
      std::string reason = fmt::format("매수 {} 가 한도 {} 를 넘음", job->copies, kMaxJobCopies);
      return abort_job(claim, *job, reason, fmt::format("[{}] {} → aborted 이동", w_.label, reason));
    }

    // Only an image beside the job in `pending` is printed and later moved.
    fs::path image_path = job->image_path;
    auto image = read_job_image(image_path, w_.pending_dir);
    if (!image) {
      std::string cause = image.error().full();
      return abort_job(claim, *job, fmt::format("이미지 파일 읽기 실패: {}", cause),
                       fmt::format("[{}] 이미지 파일 읽기 실패 → aborted 이동: {}", w_.label, cause));
    }

    Printer& printer = *w_.printer;
    if (!printer.status().is_ready()) {
      if (auto c = printer.connect(); !c) {
        outcome = Outcome::PrinterDown;
        ++connect_failures_;
        if (auto r = revert_claim(claim); !r) return r;
        return fail("[{}] 연결 실패 → claim 되돌림: {}", w_.label, c.error().to_string());
      }
      connect_failures_ = 0;
    }
    // Asked to stop before its print began: the job goes back whole for the
    // next run rather than being started now.
    if (stopped()) {
      if (auto r = revert_claim(claim); !r) return r;
      outcome = Outcome::PassedOver;
      return ok();
    }
    printer.set_paper_size(job->paper_size);
    printer.set_borderless(job->borderless);
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(image->data()), image->size());
    auto printed = printer.print(bytes, job->copies);
    const PictureFault fault = printed ? PictureFault::None : printed.error().fault();
    if (fault == PictureFault::Undecodable) {
      // The picture, not the printer: no other try can print it.
      std::string cause = fault_reason(printed.error());
      return abort_job(claim, *job, fmt::format("{}: {}", kImageDecodeFailedText, cause),
                       fmt::format("[{}] {} → aborted 이동: {}", w_.label, kImageDecodeFailedText, cause));
    }
    if (fault == PictureFault::NotPrintableHere) return refuse_job(claim, *job, fault_reason(printed.error()), outcome);
    if (!printed) {
      if (auto sent = printed.error().copies_printed_before_stop()) {
        return give_back_owed(claim, *job, *sent, printed.error(), outcome);
      }
      return give_back_failed(claim, *job, printed.error(), outcome);
    }
    log::info(kTarget, "[{}] 인쇄 완료 [{}]: {}", w_.label, job->job_id, *printed);

    // Filed (or marked printed) on disk before the server hears of it: a cut
    // while the report waits on a slow server leaves a printed job, never a
    // claim that the clean-up gives back to print a second time.
    auto filed = move_claim_to_done(claim, image_path, w_.done_dir);
    if (!filed) {
      if (auto marked = mark_claim_printed(claim); !marked) {
        log::warn(kTarget, "[{}] {}", w_.label, marked.error().to_string());
      }
    }
    if (wants_report(*job)) {
      send_job_status_report(*w_.client, job->server_url, job->job_id, job->device_id, w_.label, "completed");
    }
    if (!filed) return filed;
    log::info(kTarget, "[{}] 완료 [{}]", w_.label, job->job_id);
    return ok();
  }

  struct Hold {
    unsigned failures = 0;
    std::chrono::steady_clock::time_point until;
  };

  PrintWorker& w_;
  fs::path aborted_;
  unsigned connect_failures_ = 0;
  // Jobs whose print failed, by file name, and when they may be tried again.
  std::map<std::string, Hold> holds_;
};

}  // namespace

void PrintWorker::run(PrintWorker worker) {
  Runner runner(worker);
  runner.run();
}

}  // namespace lumivista
