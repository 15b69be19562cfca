#include "fetcher/claim_loop.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <thread>

#include "common/log.hpp"
#include "platform/env.hpp"

namespace lumivista::fetcher {

std::string resolve_fetcher_device_id(const PushPrintConfig& push_print) {
  if (!push_print.device_id.empty()) return push_print.device_id;
  if (auto name = platform::computer_name()) return *name;
  return "unknown";
}

void spawn_detached(std::function<void()> task) { std::thread(std::move(task)).detach(); }

Result<ClaimPass> claim_next_job(Fetcher& fetcher) {
  const JobEnvironment& env = fetcher.env;
  auto reply = env.client.post_json(claim_next_url(env.server_base), claim_next_body(env.device_id, fetcher.location));
  if (!reply) return fail(reply.error());
  if (!reply->body) return fail(reply->body.error());
  auto answer = ClaimNextResponse::from_json(*reply->body);
  if (!answer) return fail(answer.error());
  if (!answer->names_job()) return ClaimPass::NoJob;

  PushJob job = PushJob::from_reply(*answer);
  log::info(kLogTarget, "[poll] 작업: jobId={}", job.record.job_id);
  auto hold = fetcher.active_jobs.try_hold(job.record.job_id);
  if (!hold) {
    // Handed out again while its task still runs: the task in hand finishes it.
    log::warn(kLogTarget, "[{}] 이미 처리 중인 작업: 건너뜀", job.record.job_id);
    return ClaimPass::NoJob;
  }
  JobHandOver hand_over{fetcher.job_permits.acquire(), std::move(*hold), env, std::move(job)};
  // std::function needs a copyable callable; the hand-over moves in through a shared slot.
  auto slot = std::make_shared<JobHandOver>(std::move(hand_over));
  fetcher.spawn([slot] { process_push_job(std::move(*slot)); });
  return ClaimPass::JobStarted;
}

std::chrono::milliseconds wait_after(const Result<ClaimPass>& pass, uint64_t poll_interval_secs) {
  if (!pass) return kFailedPassWait;
  if (*pass == ClaimPass::JobStarted) return std::chrono::milliseconds(0);
  // A period of 0 would ask the server again at once, for ever; a huge one
  // must still fit the wait's milliseconds.
  constexpr uint64_t kLongest = std::numeric_limits<int64_t>::max() / 1000;
  return std::chrono::seconds(static_cast<int64_t>(std::clamp<uint64_t>(poll_interval_secs, 1, kLongest)));
}

void run_claim_loop(Fetcher& fetcher, const std::function<bool()>& keep_going) {
  while (keep_going()) {
    auto pass = claim_next_job(fetcher);
    if (!pass) {
      log::error(kLogTarget, "폴링 오류: {}", pass.error().to_string());
    } else if (*pass == ClaimPass::JobStarted) {
      log::debug(kLogTarget, "다음 작업 확인");
    }
    auto wait = wait_after(pass, fetcher.poll_interval_secs);
    if (wait.count() > 0) fetcher.env.sleeper->sleep_for(wait);
  }
}

}  // namespace lumivista::fetcher
