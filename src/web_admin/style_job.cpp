/*
 * Runs style jobs on a limited set of worker threads, from the uploaded photo to the queued
 * prints. StyleJobs::start puts a job in the waiting list, and a worker takes it out and calls
 * run_style_print_job without holding the lock. That function loads settings, key and config,
 * posts the photo, polls until a result address arrives, marks the ticket done, then queues the
 * prints and reports the session. One mutex and one condition variable serve the waiting list, the
 * running count, the stop flag and the interruptible sleep.
 */
#include "web_admin/style_job.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_value.hpp"
#include "common/log.hpp"
#include "common/moment_reads.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "config/display_settings.hpp"
#include "image_proc/image.hpp"
#include "image_proc/resample.hpp"
#include "web_admin/log_target.hpp"
#include "web_admin/peers.hpp"
#include "web_admin/print_job.hpp"

namespace lumivista::web_admin {

namespace {

// Side in pixels of the prepared photo. The log text in photo_to_send spells out 1024×1024 and has
// to change with it.
constexpr uint32_t kPreparedSide = 1024;
constexpr int kPreparedQuality = 75;
constexpr int kMaxRedirects = 10;
constexpr std::string_view kRefusedAddress = "허용되지 않는 이미지 주소";
constexpr std::string_view kNoPaperType = "paper_type 비어있음";

// The composite wins when the reply holds both addresses. The first reply and the later status
// replies are read by this same rule.
std::optional<std::string> result_address(const nlohmann::json& reply) {
  if (auto composite = json_value::text(reply, "composite_url")) return composite;
  return json_value::text(reply, "ai_image_url");
}

// The client names the address in its errors ("... for url (<address>)"):
// only the loggable part of it stays.
std::string without_full_address(std::string text) {
  static constexpr std::string_view kMarker = "for url (";
  size_t at = text.find(kMarker);
  // Taken from the end, so a bracket inside the address does not cut it short. The check below
  // also covers a last bracket that stands before the marker, where the length close - from would
  // wrap around.
  size_t close = text.rfind(')');
  if (at == std::string::npos || close == std::string::npos || close < at + kMarker.size()) return text;
  size_t from = at + kMarker.size();
  return text.substr(0, from) + loggable_url(std::string_view(text).substr(from, close - from)) + text.substr(close);
}

// Refused means a rule turned an address down, RequestFailed that no answer came, and BodyFailed
// that an answer came without a usable picture.
struct Download {
  enum Kind { Ok, Refused, RequestFailed, BodyFailed } kind;
  std::string text;  // the bytes, or why there are none
};

Download download_image(const http::Client& client, std::string_view address, const ResultFetch& fetch) {
  auto parsed = url::parse(address);
  // The redirect rule sees only later hops, so the first address has to be checked here, before a
  // request is made.
  if (fetch.allowed && (!parsed || !parsed->is_http() || !fetch.allowed(*parsed, address))) {
    return {Download::Refused, std::string(kRefusedAddress)};
  }
  // A client of its own, following redirects under the caller's rule on top
  // of the client's own; a redirect the caller's rule refuses is a refused
  // address.
  bool refused = false;
  http::ClientOptions options = client.options();
  options.follow_redirects = true;
  options.max_redirects = kMaxRedirects;
  // The rule writes to the local flag through a reference, so the client that holds it must not
  // outlive this call.
  options.redirect_rule = [&refused, rule = result_redirect_rule(fetch.allowed)](const url::Url& from,
                                                                                 const url::Url& to) {
    refused = !rule(from, to);
    return !refused;
  };
  const http::Client own(std::move(options));

  http::Request request;
  request.url = std::string(address);
  request.timeout = fetch.timeout;
  request.max_body_bytes = fetch.max_bytes;
  request.read_error_body = false;
  auto answer = own.send(request);
  // Looked at before the answer, so a refused hop is reported as a refused address whatever the
  // client made of it.
  if (refused) return {Download::Refused, std::string(kRefusedAddress)};
  if (!answer) return {Download::RequestFailed, without_full_address(answer.error().to_string())};
  if (!answer->is_success()) return {Download::BodyFailed, "HTTP " + answer->status_line()};
  if (!answer->body) return {Download::BodyFailed, without_full_address(answer->body.error().to_string())};
  // An error page or anything else that is not a picture is never printed.
  if (auto image = image::decode(*answer->body); !image) {
    return {Download::BodyFailed, "이미지로 읽을 수 없음: " + image.error().to_string()};
  }
  // Decoding was only a test: the bytes go on as they were received, without a second encoding.
  return {Download::Ok, std::move(*answer->body)};
}

// Cuts the largest centred square. A 1920×1080 picture gives side 1080, left 420 and top 0; an odd
// difference rounds down, so the spare column or row is lost on the right or bottom.
image::Image centre_square(const image::Image& img) {
  uint32_t side = std::min(img.width, img.height);
  uint32_t left = (img.width - side) / 2, top = (img.height - side) / 2;
  image::Image out = image::Image::filled(side, side, img.channels);
  size_t row = size_t{side} * img.channels;
  for (uint32_t y = 0; y < side; ++y) std::copy_n(img.at(left, top + y), row, out.at(0, y));
  return out;
}

// The photo to send: prepared when the settings ask for it, else (and when
// preparing fails) the upload as it came.
std::string photo_to_send(std::string photo, uint32_t ticket, bool resize) {
  if (!resize) return photo;
  // Preparing only views the photo, so the upload is still intact for the fallback. Exceptions are
  // caught as well, because a photo that cannot be prepared should not end the job.
  try {
    auto prepared = prepare_capture_photo_task(photo);
    if (prepared) {
      log::info(kWebAdminLog, "[kiosk] 티켓 {} 리사이즈 완료 (1024×1024)", ticket);
      return std::move(*prepared);
    }
    log::warn(kWebAdminLog, "[kiosk] 티켓 {} 리사이즈 실패, 원본 사용: {}", ticket, prepared.error().to_string());
  } catch (const std::exception& e) {
    log::warn(kWebAdminLog, "[kiosk] 티켓 {} 사진 준비 작업 실패, 원본 사용: {}", ticket, e.what());
  }
  return photo;
}

}  // namespace

Result<std::string> prepare_capture_photo_task(std::string_view photo) {
  auto decoded = image::decode(photo);
  if (!decoded) return fail(decoded.error());
  // Cropping comes first so that scaling to a square does not distort the picture. Small photos
  // are enlarged: 600×800 is cut to 600×600 and then scaled to 1024×1024.
  image::Image square = image::resize(centre_square(*decoded), kPreparedSide, kPreparedSide, image::Filter::Lanczos3);
  return image::encode_jpeg(square, kPreparedQuality);
}

// Pieces are trimmed and blank ones dropped, so "large, ,small," gives "large" and "small".
// Repeated names stay and are printed once each; an empty or blank list gives an empty vector.
std::vector<std::string> split_paper_types(std::string_view list) {
  std::vector<std::string> out;
  for (;;) {
    size_t comma = list.find(',');
    std::string_view piece = text::trim(list.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// Only origin and path go into logs, since a query can carry access tokens. An address that cannot
// be parsed gives a fixed text and is not echoed.
std::string loggable_url(std::string_view address) {
  auto parsed = url::parse(address);
  if (!parsed || !parsed->is_http()) return "(주소 해석 불가)";
  return parsed->origin() + parsed->path;
}

http::RedirectRule result_redirect_rule(std::function<bool(const url::Url&, std::string_view)> allowed) {
  return [allowed = std::move(allowed)](const url::Url&, const url::Url& to) {
    // Only the target of a hop is judged, and an empty function accepts it. The fragment is
    // dropped because it is not part of what is sent to the server.
    return !allowed || allowed(to, to.without_fragment());
  };
}

QueuedPrints queue_result_prints(const http::Client& client, uint32_t ticket, std::string_view address,
                                 std::string_view paper_types, const ResultFetch& fetch) {
  // The download comes before the look at the paper types, so when both are bad the caller gets
  // the download's error.
  auto download = download_image(client, address, fetch);
  switch (download.kind) {
    case Download::Refused:
    case Download::RequestFailed:
      log::warn(kWebAdminLog, "[kiosk] 티켓 {} 이미지 요청 실패: {}", ticket, download.text);
      return {0, std::move(download.text)};
    case Download::BodyFailed:
      log::warn(kWebAdminLog, "[kiosk] 티켓 {} 이미지 다운로드 실패: {}", ticket, download.text);
      return {0, std::move(download.text)};
    case Download::Ok:
      break;
  }
  auto types = split_paper_types(paper_types);
  if (types.empty()) {
    log::warn(kWebAdminLog, "[kiosk] 티켓 {} print_type 비어있음", ticket);
    return {0, std::string(kNoPaperType)};
  }
  QueuedPrints out;
  for (const auto& type : types) {
    // Slashes are replaced in the tag only: ticket 7 with type "4/6" is tagged "auto-7-4-6", while
    // the job still gets "4/6" as its paper type.
    std::string tag = fmt::format("auto-{}-{}", ticket, type);
    std::replace(tag.begin(), tag.end(), '/', '-');
    auto job = enqueue_print_job(tag, download.text, type);
    if (job) {
      log::info(kWebAdminLog, "[kiosk] 티켓 {} {} 인쇄 큐 등록: {}", ticket, type, *job);
      ++out.queued;
    } else {
      log::warn(kWebAdminLog, "[kiosk] 티켓 {} {} 큐 실패: {}", ticket, type, job.error().to_string());
      // One failed type does not stop the others, and the first error is the one kept. It is
      // returned only when nothing was queued: two of three queued gives a count of 2 and an empty
      // error.
      if (out.error.empty()) out.error = job.error().to_string();
    }
  }
  if (out.queued > 0) out.error.clear();
  return out;
}

// The order matters: what the request needs is read first, and the ticket is done before printing
// starts, so print trouble cannot fail it. Failures before that point mark the ticket failed; a
// stop just returns and leaves its status alone.
void run_style_print_job(StyleJob job, KioskQueue& queue, Peers& peers, const StyleJobOptions& options,
                         Sleeper& sleeper, const std::function<bool()>& stopping) {
  const uint32_t ticket = job.ticket;
  const auto& client = queue.client();
  // Marks the ticket without a report to the service. It exists apart from fail_job because that
  // one needs the settings, which may be what could not be read.
  auto fail_ticket = [&](const std::string& message) {
    log::warn(kWebAdminLog, "[kiosk] 티켓 {} {}", ticket, message);
    queue.update_status(ticket, TicketStatus::Failed, message);
  };
  auto stop_asked = [&] { return stopping && stopping(); };
  // A read that failed for the moment is tried again a few times.
  auto patiently = [&](const auto& read) {
    return moment_reads::patiently(read, options.read_attempts, options.read_retry_interval, sleeper, stopping);
  };

  queue.set_status(ticket, TicketStatus::Processing);
  log::info(kWebAdminLog, "[kiosk] 티켓 {} IPP generate 시작 (style={})", ticket, job.style_id);

  // The settings once, for the photo, the reports' device and store.
  const auto settings = patiently([] { return DisplaySettings::try_load(); });
  if (!settings) {
    // A stop can end the retries early, so the error then says nothing about the job and is not
    // recorded as its failure.
    if (stop_asked()) return;
    fail_ticket(settings.error().to_string());
    // A report without the device and the store would name neither.
    log::warn(kWebAdminLog, "[kiosk] 티켓 {} 오류 보고 보내지 않음: 설정을 읽지 못해 기기와 매장을 모름", ticket);
    return;
  }
  auto fail_job = [&](std::string message) {
    fail_ticket(message);
    report_kiosk_error(client, peers.style, ticket, message, *settings, *options.clock);
  };

  // The photo is moved out of the job here; the job's other fields are still needed further down.
  std::string photo = photo_to_send(std::move(job.photo), ticket, settings->kiosk_resize_photo);

  auto key = patiently([&] { return peers.style.register_style_key(); });
  if (!key) {
    if (stop_asked()) return;
    return fail_job("IPP 키 오류: " + key.error().to_string());
  }

  auto config = patiently([&] { return Config::try_load(options.config_path); });
  if (!config) {
    if (stop_asked()) return;
    return fail_job(config.error().to_string());
  }
  // The store code comes from the config file, not from the settings' location that the reports
  // use. A missing push_print section counts as an empty code.
  std::string store_code = config->push_print ? config->push_print->location : "";
  if (store_code.empty()) return fail_job("push_print.location 미설정 (IPP 매장 코드 필요)");

  http::Request generate;
  generate.method = http::Method::Post;
  generate.url = peers.style.url("/generate-and-print");
  generate.headers = {{"X-API-Key", *key}};
  // The chosen style travels in "album_style_id"; "style" is the same for every job. "auto_print"
  // is false because the prints are queued here once the picture is known.
  generate.form = {http::FormPart::file("photo", std::move(photo), "photo.jpg", "image/jpeg"),
                   http::FormPart::text("style", "sketch"),
                   http::FormPart::text("location", store_code),
                   http::FormPart::text("album_style_id", job.style_id),
                   http::FormPart::text("auto_print", "false"),
                   http::FormPart::text("copies", "1")};
  if (!job.album_id.empty()) generate.form.push_back(http::FormPart::text("album_id", job.album_id));
  if (job.prompt_vars) generate.form.push_back(http::FormPart::text("prompt_vars", *job.prompt_vars));
  // A refusal's body is the service's own text and stays out of the ticket.
  generate.read_error_body = false;

  // Taken before the request, so the time the service spends on its first answer counts towards
  // the poll limit. The steady clock is not moved by changes to the system time.
  const auto start = options.clock->steady();
  auto answer = client.send(generate);
  if (!answer) return fail_job("generate-and-print 전송 실패: " + answer.error().to_string());
  if (!answer->is_success()) return fail_job("generate-and-print HTTP " + answer->status_line());
  auto reply = json_value::parse_answer(answer);
  if (!reply) return fail_job("응답 파싱 실패: " + reply.error().to_string());
  if (!json_value::is_true(*reply, "success")) {
    return fail_job("generate-and-print 실패: " + json_value::text(*reply, "error_message").value_or("unknown"));
  }
  std::string remote_job = json_value::text(*reply, "job_id").value_or("");
  std::optional<std::string> address = result_address(*reply);
  // An address in the first reply skips the polling altogether. Without one the job id is needed,
  // as it forms the status path.
  if (!address && remote_job.empty()) return fail_job("generate-and-print 응답에 job_id/이미지 주소 없음");

  while (!address) {
    auto waited = std::chrono::duration_cast<std::chrono::seconds>(options.clock->steady() - start);
    // The wait is cut to whole seconds: with a limit of 240 s, 240.9 s still polls once more and
    // 241 s fails. The 240 in the message is fixed text and does not follow poll_limit.
    if (waited > options.poll_limit) return fail_job("generate-and-print 폴링 타임아웃 (240초)");
    sleeper.sleep_for(options.poll_interval);
    // Checked right after the sleep, which a stop can cut short, so that no further request goes
    // out.
    if (stopping && stopping()) return;
    auto status = json_value::parse_answer(
        client.get(peers.style.url("/generate-and-print/status/" + remote_job), {{"X-API-Key", *key}}));
    // A status answer that cannot be read is not a failure; polling goes on until the limit. Only
    // the status "failed" ends the job early.
    if (!status) continue;
    if (json_value::text(*status, "status") == "failed") return fail_job("서버 AI 처리 실패");
    address = result_address(*status);
  }

  // The address is set before the status, so whoever sees the ticket done also finds its picture.
  queue.set_image_url(ticket, *address);
  queue.set_status(ticket, TicketStatus::Done);
  std::chrono::duration<double> elapsed = options.clock->steady() - start;
  log::info(kWebAdminLog, "[kiosk] 티켓 {} 완료 ({:.1f}s) job={} style={}", ticket, elapsed.count(), remote_job,
            job.style_id);

  // A missing or blank list prints "large". A list of commas alone is not blank, so it passes here
  // and queues nothing.
  std::string types = job.print_types && !text::trim(*job.print_types).empty() ? *job.print_types : "large";
  // What could not be queued is logged; the picture exists and the ticket
  // stays done, and a reprint from the kiosk says whether it printed.
  (void)queue_result_prints(client, ticket, *address, types, {.timeout = options.download_timeout});

  KioskSessionReport report{settings->device_id, *address,     settings->location,
                            job.session_id,      job.style_id, job.style_name};
  if (auto sent = peers.central.report_session(client, report); !sent) {
    log::warn(kWebAdminLog, "[kiosk] 세션 결과 보고 실패: {}", sent.error().to_string());
  }
}

// ---- runner

void StyleJobs::StopSleeper::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock l(owner_.mutex_);
  // Other events also signal this condition variable; the predicate sends the sleep back to
  // waiting unless a stop was asked. The caller must not hold the mutex.
  owner_.changed_.wait_for(l, d, [&] { return owner_.stopping_; });
}

StyleJobs::StyleJobs(std::shared_ptr<KioskQueue> queue, std::shared_ptr<Peers> peers, StyleJobOptions options)
    : queue_(std::move(queue)), peers_(std::move(peers)), options_(std::move(options)) {
  // With a limit of 0 no worker would ever be created and jobs would wait forever.
  options_.max_running = std::max<size_t>(options_.max_running, 1);
}

StyleJobs::~StyleJobs() {
  {
    std::lock_guard l(mutex_);
    stopping_ = true;
    waiting_.clear();
  }
  changed_.notify_all();
  // Joined after the lock is released, since workers need it to finish. Waiting jobs are dropped,
  // but a running one is waited for until it next checks for a stop, which can take as long as its
  // current request.
  for (auto& worker : workers_) worker.join();
}

void StyleJobs::start(StyleJob job) {
  std::lock_guard l(mutex_);
  if (stopping_) return;
  waiting_.push_back(std::move(job));
  // One worker per running job, up to the limit; idle workers take the next.
  if (workers_.size() < options_.max_running && workers_.size() < running_ + waiting_.size()) {
    workers_.emplace_back([this] { work(); });
  }
  // Sleeping jobs and wait_idle wait on the same variable, so waking just one thread could miss
  // the idle worker.
  changed_.notify_all();
}

size_t StyleJobs::unfinished() const {
  std::lock_guard l(mutex_);
  return running_ + waiting_.size();
}

bool StyleJobs::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock l(mutex_);
  // Returns false when the time runs out first. It is woken after each finished job.
  return changed_.wait_for(l, timeout, [&] { return running_ == 0 && waiting_.empty(); });
}

void StyleJobs::work() {
  // A sleeper from the options replaces the one that a stop wakes early; how fast a stop takes
  // effect then depends on it.
  Sleeper& sleeper = options_.sleeper ? *options_.sleeper : own_sleeper_;
  auto stopping = [this] {
    // This takes the mutex itself, so it may be called only while the worker has released it;
    // locking twice would deadlock.
    std::lock_guard l(mutex_);
    return stopping_;
  };
  std::unique_lock l(mutex_);
  for (;;) {
    changed_.wait(l, [&] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    StyleJob job = std::move(waiting_.front());
    waiting_.pop_front();
    // Counted under the same lock as the removal from the list, so wait_idle cannot see the job as
    // gone in between.
    ++running_;
    l.unlock();
    run_style_print_job(std::move(job), *queue_, *peers_, options_, sleeper, stopping);
    l.lock();
    --running_;
    changed_.notify_all();
  }
}

}  // namespace lumivista::web_admin
