/*
 * Takes one handed-out job to its end on the calling thread. process_push_job calls run, which
 * checks the id, looks the job up in the queue, claims it, downloads the image and writes the
 * queue files, each step starting only when the one before it succeeded. A failure travels up as a
 * JobError and is logged and reported in process_push_job alone, while the processing and
 * completed reports are sent further down. JobPermits and ActiveJobs keep their counts behind a
 * mutex in a shared State, because the claim loop and several tasks use them at once.
 */
#include "fetcher/job_task.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "print_queue/job_address.hpp"
#include "print_queue/submit.hpp"

namespace lumivista::fetcher {

namespace {

constexpr std::string_view kTooLarge = "이미지 크기 초과 (50 MiB)";
constexpr std::string_view kBadId = "작업 ID를 파일 이름으로 쓸 수 없음";

// Why a job failed: the text that is logged and reported, and the status the
// last download attempt ended with, which picks the failure code.
struct JobError {
  std::string text;
  // Empty for failures outside the download and for a last attempt that got no reply; failure_code
  // then gives its general code.
  std::optional<int> last_status;
};

// True when the job is this device's; false when the server refused it.
std::expected<bool, JobError> claim(const JobEnvironment& env, const PushJob& job, std::string_view id) {
  auto address = job_claim_url(env.server_base, job.record.job_id);
  if (!address) return std::unexpected(JobError{std::string(kBadId), std::nullopt});
  auto reply = env.client.post_json(*address, job_claim_body(env.device_id));
  if (!reply) return std::unexpected(JobError{reply.error().to_string(), std::nullopt});
  if (!reply->body) return std::unexpected(JobError{reply->body.error().to_string(), std::nullopt});
  auto answer = ClaimResponse::from_json(*reply->body);
  if (!answer) return std::unexpected(JobError{answer.error().to_string(), std::nullopt});
  // A refusal is a normal answer, not a JobError: run ends as Refused and no failure report goes
  // out.
  if (!answer->success) log::warn(kLogTarget, "[{}] 선점 실패: {}", id, debug_message(answer->message));
  return answer->success;
}

// The image, after up to six attempts.
std::expected<std::string, JobError> download(const JobEnvironment& env, const PushJob& job, std::string_view id,
                                              const std::string& address) {
  http::Request request;
  request.method = http::Method::Get;
  request.url = address;
  request.max_body_bytes = kMaxImageBytes;
  // Only the status of an error reply is used, for the log and the failure code, so its body is
  // not wanted.
  request.read_error_body = false;
  std::optional<int> last_status;
  for (int n = 1; n <= kDownloadAttempts; ++n) {
    auto reply = env.client.send(request);
    if (!reply) {
      // Forgets the status of earlier attempts: a 404 on attempt 5 followed by no reply on attempt
      // 6 ends as IMAGE_DOWNLOAD_FAILED, not IMAGE_NOT_FOUND.
      last_status.reset();
      log::warn(kLogTarget, "[{}] 다운로드 오류 ({}): {}", id, n, reply.error().to_string());
    } else if (!reply->is_success()) {
      last_status = reply->status;
      log::warn(kLogTarget, "[{}] HTTP {} ({})", id, reply->status_line(), n);
    } else if (!reply->body) {
      // The one failure that ends the attempts early, since a further download would meet the same
      // limit.
      if (reply->body_over_cap) return std::unexpected(JobError{std::string(kTooLarge), std::nullopt});
      // A cut or stalled body is one more failed attempt.
      last_status = reply->status;
      log::warn(kLogTarget, "[{}] 다운로드 오류 ({}): {}", id, n, reply->body.error().to_string());
    } else if (!image_matches_hash(*reply->body, job.image_hash)) {
      last_status = reply->status;
      log::warn(kLogTarget, "[{}] 해시 불일치 ({})", id, n);
      continue;  // the next attempt follows at once
    } else {
      return std::move(*reply->body);
    }
    // No wait follows the last attempt. Six failures that all reach this line wait 1 + 2 + 4 + 8 +
    // 16 = 31 seconds in total.
    if (n < kDownloadAttempts) env.sleeper->sleep_for(retry_wait(n));
  }
  return std::unexpected(JobError{fmt::format("다운로드 실패: {}회 재시도 후 포기", kDownloadAttempts), last_status});
}

// The image and then the record, through the queue's one writer.
std::optional<JobError> write_queue_files(const JobEnvironment& env, const PushJob& job, std::string_view image) {
  // A copy, because the job is const here and run still needs its id for the report. The server
  // and device fields, which from_reply leaves unset, are filled in now.
  QueueJob record = job.record;
  record.server_url = env.server_base;
  record.device_id = env.device_id;
  print_queue::JobForm form;
  form.record_keeps_id = true;  // the printer service reports under the server's id
  form.server_id = true;
  auto queued = print_queue::submit_job(env.pending, std::move(record), image, form);
  if (queued) return std::nullopt;
  const Error& e = queued.error().error;
  // The system's own error text is preferred when an errno is known; this text is also what the
  // server receives as errorMessage.
  return JobError{e.sys_errno() ? os_error_text(e.sys_errno()) : e.to_string(), std::nullopt};
}

// The endings that are not failures; process_push_job does nothing more for any of them.
enum class Ended { Queued, Refused, HeldAlready };

// A job the queue holds already was handed out again (a retry on the
// server's side, a report that was lost): it is not queued a second time,
// and the server hears again where it stands.
void report_held_job(const JobEnvironment& env, const PushJob& job, std::string_view id,
                     const print_queue::ServerJob& held) {
  auto report = job_status_url(env.server_base, job.record.job_id);
  using print_queue::ServerJobState;
  // Whatever other state should_queue turned down counts as still waiting in the queue, so the
  // server is told processing rather than completed.
  if (held.state != ServerJobState::Done && held.state != ServerJobState::Printed) {
    log::info(kLogTarget, "[{}] 이미 큐에 있음 → processing 재보고", id);
    if (report) (void)env.client.post_json(*report, processing_report_body(env.device_id));
    return;
  }
  // The printer service's own report after printing (the job filed in done,
  // or marked printed where filing failed), which may never have reached the
  // server, under the device id the job was queued with.
  auto record = read_queue_job(held.record);
  // An unreadable record must not stop the report, so the present device id stands in for the
  // stored one.
  std::string device_id = record ? record->device_id : env.device_id;
  log::info(kLogTarget, "[{}] 이미 인쇄됨 → completed 보고", id);
  if (report) (void)env.client.post_json(*report, job_status_body(device_id, "", "completed"));
}

std::expected<Ended, JobError> run(const JobEnvironment& env, const PushJob& job, std::string_view id) {
  // Comes before everything else because the id is about to be used for the queue lookup and later
  // names the files.
  if (!is_valid_job_id(job.record.job_id)) return std::unexpected(JobError{std::string(kBadId), std::nullopt});
  // Asked before the claim, so a job the queue already holds is neither claimed nor downloaded
  // again.
  if (auto held = print_queue::server_job_state(env.pending, job.record.job_id);
      !print_queue::should_queue(held.state)) {
    report_held_job(env, job, id, held);
    return Ended::HeldAlready;
  }
  auto claimed = claim(env, job, id);
  if (!claimed) return std::unexpected(claimed.error());
  if (!*claimed) return Ended::Refused;

  std::string address = image_address(env.image_base, job.image_url);
  log::info(kLogTarget, "[{}] 다운로드 URL: {}", id, address);
  if (job.image_hash.empty()) log::warn(kLogTarget, "[{}] 이미지 해시 없음: 검사 없이 받음", id);
  auto image = download(env, job, id, address);
  if (!image) return std::unexpected(image.error());
  log::info(kLogTarget, "[{}] 다운로드 완료: {} bytes", id, image->size());

  // The files come before the report: the server hears processing only once the job is really in
  // the queue, and a failed write leads to a failure report alone.
  if (auto failed = write_queue_files(env, job, *image)) return std::unexpected(*failed);
  if (auto report = job_status_url(env.server_base, job.record.job_id)) {
    (void)env.client.post_json(*report, processing_report_body(env.device_id));
  }
  log::info(kLogTarget, "[{}] 큐 등록 완료", id);
  return Ended::Queued;
}

}  // namespace

std::chrono::seconds retry_wait(int attempt) {
  // The clamp keeps the shift between 0 and 5, so any attempt number is defined. Attempt 1 shifts
  // by 0 and gives 1 s, attempt 5 gives 16 s, and attempt 6 gives 32, cut to 30 s.
  return std::chrono::seconds(std::min<long long>(1ll << std::clamp(attempt - 1, 0, 5), 30));
}

bool is_valid_job_id(std::string_view id) {
  // Refusing a leading dot also rules out "." and "..", and the character list below has no path
  // separator, so an id cannot point outside the queue folder.
  if (id.empty() || id.size() > 128 || id.front() == '.') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// ---------------------------------------------------------------------------
// Permits and active ids

struct JobPermits::State {
  std::mutex mutex;
  std::condition_variable freed;
  // Permits not handed out at present; changed only under the mutex and never below zero.
  int free = 0;
};

JobPermits::JobPermits(int count) : state_(std::make_shared<State>()) { state_->free = count; }

JobPermits::Permit JobPermits::acquire() {
  std::unique_lock lock(state_->mutex);
  // The condition is tested again after every wake-up, since a wake-up may be spurious or another
  // caller may have taken the permit first.
  state_->freed.wait(lock, [&] { return state_->free > 0; });
  --state_->free;
  return Permit(state_);
}

int JobPermits::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->free;
}

JobPermits::Permit& JobPermits::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // The permit held so far goes back first; overwriting owner_ without this would lower the
    // number of usable permits for good.
    release();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

void JobPermits::Permit::release() {
  // An empty, moved-from or already released permit has no owner, so a second call, such as the
  // destructor's after an explicit release, adds nothing.
  if (!owner_) return;
  {
    std::lock_guard lock(owner_->mutex);
    ++owner_->free;
  }
  // Notified after the lock is dropped, so the woken waiter need not block on the mutex; one
  // permit came back, so one waiter is enough.
  owner_->freed.notify_one();
  owner_.reset();
}

struct ActiveJobs::State {
  std::mutex mutex;
  std::set<std::string> ids;
};

ActiveJobs::ActiveJobs() : state_(std::make_shared<State>()) {}

std::optional<ActiveJobs::Hold> ActiveJobs::try_hold(const std::string& id) {
  std::lock_guard lock(state_->mutex);
  // The insert is test and entry in one step under the lock, so of two callers with the same id
  // just one gets a hold.
  if (!state_->ids.insert(id).second) return std::nullopt;
  return Hold(state_, id);
}

ActiveJobs::Hold& ActiveJobs::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    // Must run before id_ is replaced, because release erases the id stored there.
    release();
    owner_ = std::move(other.owner_);
    id_ = std::move(other.id_);
  }
  return *this;
}

void ActiveJobs::Hold::release() {
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex);
  owner_->ids.erase(id_);
  owner_.reset();
}

// ---------------------------------------------------------------------------

PushJob PushJob::from_reply(const ClaimNextResponse& reply) {
  PushJob job;
  // An absent id becomes an empty text, which is_valid_job_id refuses.
  job.record.job_id = reply.job_id.value_or("");
  job.record.density = reply.density;
  job.record.copies = reply.copies;
  job.record.paper_type = reply.paper_type;
  job.record.printer_tag = reply.printer_tag;
  job.record.paper_size = reply.paper_size;
  job.record.borderless = reply.borderless;
  job.image_url = reply.image_url.value_or("");
  job.image_hash = reply.image_hash.value_or("");
  return job;
}

std::string debug_message(const std::optional<std::string>& message) {
  return message ? "Some(" + text::debug_quoted(*message) + ")" : "None";
}

// The hand-over is taken by value, so this call owns the permit and the hold; both stay taken
// until any report has been sent.
void process_push_job(JobHandOver hand_over) {
  const JobEnvironment& env = hand_over.env;
  const PushJob& job = hand_over.job;
  const std::string& id = job.record.job_id;
  auto ended = run(env, job, id);
  if (ended) return;
  const JobError& failed = ended.error();

  log::error(kLogTarget, "[poll:{}] 실패: {}", id, failed.text);
  // Failures before or after the download carry no status and share the general code, so the
  // message text is what tells them apart.
  std::string_view code = failure_code(failed.last_status);
  auto report = job_status_url(env.server_base, job.record.job_id);
  if (!report) return;  // no address can carry this id
  log::warn(kLogTarget, "[{}] 실패 보고: {} — {}", id, code, failed.text);
  (void)env.client.post_json(*report, failure_report_body(env.device_id, code, failed.text));
}

}  // namespace lumivista::fetcher
