// The print request and the progress read from the queue folders.
#include "gui/kiosk_print.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "image_proc/resample.hpp"
#include "print_queue/folders.hpp"

namespace lumivista::gui {

namespace fs = std::filesystem;

namespace {

// Straight-alpha "over" onto an opaque RGBA canvas at (x0, y0).
void overlay(image::Image& canvas, const image::Image& src, uint32_t x0, uint32_t y0) {
  // Both loops stop at the canvas edge, so a source larger than the space left is clipped instead
  // of written out of bounds.
  for (uint32_t y = 0; y < src.height && y0 + y < canvas.height; ++y) {
    for (uint32_t x = 0; x < src.width && x0 + x < canvas.width; ++x) {
      const uint8_t* s = src.at(x, y);
      uint8_t* d = canvas.at(x0 + x, y0 + y);
      unsigned a = s[3];
      // Adding 127 before dividing by 255 rounds to the nearest value: black at alpha 128 over
      // white gives (0 * 128 + 255 * 127 + 127) / 255 = 127.
      for (int c = 0; c < 3; ++c) d[c] = static_cast<uint8_t>((s[c] * a + d[c] * (255 - a) + 127) / 255);
      d[3] = static_cast<uint8_t>(a + (d[3] * (255 - a) + 127) / 255);
    }
  }
}

uint32_t scaled_height(const image::Image& photo) {
  if (photo.width == 0) return 0;
  // The fraction of a row is dropped: a 1152 x 1001 photo has ratio 0.5 and gives 500 rows, not
  // 501.
  double h = std::trunc(static_cast<double>(photo.height) * (static_cast<double>(kPrintWidth) / photo.width));
  // A very flat photo ends here too: 1200 x 2 scales to 0.96 rows, truncated to 0.
  if (!(h > 0)) return 0;
  // Converting a double beyond the uint32_t range is undefined behaviour, so the height saturates
  // and the pixel cap in compose_print_image judges it.
  if (h >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(h);
}

}  // namespace

Result<image::Image> compose_print_image(const image::Image& photo, const image::Image* qr) {
  uint32_t photo_h = scaled_height(photo);
  bool with_qr = qr && !qr->empty();
  // Summed in 64 bits, because a saturated photo height plus the 592 rows for the QR image would
  // wrap in 32. A photo of 800 rows with a QR image makes 1392.
  uint64_t total = uint64_t{photo_h} + (with_qr ? kQrGap + kPrintWidth : 0);
  // Checked before the resize and the canvas allocation, which are what would take the memory. The
  // narrowing of total below also relies on it.
  if (total * kPrintWidth > image::kMaxDecodedPixels) return fail("인쇄 이미지가 너무 큼: {}x{}", kPrintWidth, total);

  image::Image canvas = image::Image::filled(kPrintWidth, static_cast<uint32_t>(total), 4, 255);
  // Blending onto the white canvas turns transparent parts of the photo white.
  overlay(canvas, image::to_rgba(image::resize(photo, kPrintWidth, photo_h, image::Filter::Lanczos3)), 0, 0);
  if (with_qr) {
    // The gap rows are never drawn and keep the white fill: under a photo of 800 rows the QR image
    // starts at row 816.
    overlay(canvas, image::to_rgba(image::resize(*qr, kPrintWidth, kPrintWidth, image::Filter::Lanczos3)), 0,
            photo_h + kQrGap);
  }
  return canvas;
}

std::string kiosk_job_id(std::chrono::system_clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Two requests in the same millisecond get the same id here; telling them apart is left to the
  // submission.
  return fmt::format("kiosk-{}", ms < 0 ? 0 : ms);
}

namespace {

// The kiosk's record: density 14, one copy, no server to report to.
QueueJob kiosk_job(std::string_view job_id, std::string_view image_path) {
  QueueJob job;
  job.job_id = job_id;
  job.image_path = image_path;
  job.density = kKioskDensity;
  job.copies = 1;
  return job;
}

}  // namespace

Result<std::string> kiosk_job_json(std::string_view job_id, std::string_view image_path) {
  // Built by the same helper as the record queue_kiosk_print submits, so the two forms cannot
  // drift apart in density or copies.
  return kiosk_job(job_id, image_path).to_json(QueueJob::Form::Pretty);
}

std::optional<QueuedPrint> queue_kiosk_print(const fs::path& data_folder, const std::optional<fs::path>& photo,
                                             const std::optional<fs::path>& qr, const Clock& clock) {
  if (!photo) {
    log::warn(kPrintLog, "인쇄 요청: 선택된 이미지 없음");
    return std::nullopt;
  }
  const fs::path pending = QueueFolders(data_folder).pending();
  {
    std::error_code ec;
    fs::create_directories(pending, ec);  // a failure shows in the writes below
  }
  // Taken before the slow read and decode, so the id carries the time of the request.
  std::string job_id = kiosk_job_id(clock.now());

  auto bytes = atomic_file::read(*photo, image::kMaxPictureFileBytes);
  // A read error is carried over as a decode error, so one else branch below handles both and
  // tells them apart by testing bytes.
  Result<image::Image> decoded = bytes ? image::decode(*bytes) : Result<image::Image>(bytes.error());
  std::string image;
  // Remembered for the submit errors below, where a composed image and a plain copy are logged
  // differently.
  bool composed = static_cast<bool>(decoded);
  if (decoded) {
    std::optional<image::Image> qr_image;
    if (qr) {
      // A QR image that cannot be read or decoded is dropped without a log line, and the photo
      // prints alone.
      if (auto qr_bytes = atomic_file::read(*qr, image::kMaxPictureFileBytes)) {
        if (auto q = image::decode(*qr_bytes)) qr_image = std::move(*q);
      }
    }
    auto canvas = compose_print_image(*decoded, qr_image ? &*qr_image : nullptr);
    Result<std::string> png = canvas ? image::encode_png(*canvas) : Result<std::string>(canvas.error());
    // A photo that decodes but cannot be composed or encoded, such as one over the pixel cap, ends
    // the request. Copying the original bytes is only for photos that do not decode.
    if (!png) {
      log::error(kPrintLog, "합성 이미지 저장 실패: {}", png.error().full());
      return std::nullopt;
    }
    image = std::move(*png);
    log::info(kPrintLog, "사진+QR 합성 완료: {}x{}", canvas->width, canvas->height);
  } else {
    log::error(kPrintLog, "이미지 합성 실패: {} — 원본만 복사", decoded.error().full());
    // With no bytes there is nothing to copy either, so the request ends here.
    if (!bytes) {
      log::error(kPrintLog, "이미지 복사 실패: {}", bytes.error().full());
      return std::nullopt;
    }
    // These bytes are queued unchanged, under the png extension whatever their format.
    image = std::move(*bytes);
  }

  auto queued = print_queue::submit_job(pending, kiosk_job(job_id, ""), image, {QueueJob::Form::Pretty, "png"});
  if (!queued) {
    const Error& e = queued.error().error;
    // The failed step only selects the log message; each of them returns none.
    switch (queued.error().step) {
      case print_queue::SubmitError::Step::Image:
        if (composed) {
          log::error(kPrintLog, "합성 이미지 저장 실패: {}", e.full());
        } else {
          log::error(kPrintLog, "이미지 복사 실패: {}", e.full());
        }
        break;
      case print_queue::SubmitError::Step::Serialise: log::error(kPrintLog, "큐 JSON 직렬화 실패: {}", e.full()); break;
      case print_queue::SubmitError::Step::Record: log::error(kPrintLog, "큐 JSON 쓰기 실패: {}", e.full()); break;
    }
    return std::nullopt;
  }
  // Logs the id that came back from the submission, since it may carry a suffix that job_id lacks.
  log::info(kPrintLog, "인쇄 작업 큐 등록: {} ({})", queued->job_id, photo->string());
  return std::move(*queued);
}

PrintProgress print_job_progress(const fs::path& data_folder, std::string_view job_id, float secs) {
  PrintProgress p;
  switch (print_queue::job_state(QueueFolders(data_folder).pending(), job_id)) {
    case print_queue::JobState::Done: p = {1.0f, "인쇄 완료!", PrintOutcome::Done}; break;
    case print_queue::JobState::Aborted: p = {1.0f, "인쇄 실패", PrintOutcome::Failed}; break;
    case print_queue::JobState::Pending:
      // Climbs for 7.5 s and then holds at half: 3 s gives 0.2, 9 s gives 0.5.
      p = {std::min(secs / 15.0f, 0.5f), "인쇄 대기 중...", PrintOutcome::Waiting};
      break;
    case print_queue::JobState::Claimed:
      // Starts above the pending cap of 0.5, so the bar cannot fall back when the job is claimed.
      // At 6 s it shows 0.8, and from 10.5 s it holds at 0.95. Staying below 1 matters:
      // PrintFlow::update takes 1 as finished.
      p = {std::min(0.6f + secs / 30.0f, 0.95f), "프린터 전송 중...", PrintOutcome::Waiting};
      break;
    case print_queue::JobState::Unknown: p = {1.0f, "인쇄 실패 (작업 사라짐)", PrintOutcome::Failed}; break;
  }
  // Still queued, so it may print yet: neither a success nor a failure, which
  // would invite a second print.
  if (secs > kPrintTimeoutSecs && p.progress < 1.0f) p = {1.0f, std::string(kPrintQueuedText), PrintOutcome::TimedOut};
  return p;
}

// Comes before watch: it brings the progress back from the 1 the last print left, which update
// would otherwise read as finished.
void PrintFlow::begin() {
  print_progress_ = 0.0f;
  status_text_ = "준비 중...";
  outcome_ = PrintOutcome::Waiting;
}

void PrintFlow::watch(std::optional<std::string> job_id, time_point now) {
  // Drops the last print's end time, so done_elapsed cannot fire on it during this one.
  print_done_at_.reset();
  if (job_id) {
    print_job_id_ = std::move(job_id);
    print_started_ = now;
    return;
  }
  print_job_id_.reset();
  print_started_.reset();
  outcome_ = PrintOutcome::Failed;
  // Full progress with no job id makes the next update return true without reading the queue
  // folders, which leads to PrintDone with this text.
  set_print_status(1.0f, "인쇄 요청 실패");
}

bool PrintFlow::update(const fs::path& data_folder, time_point now) {
  if (print_job_id_) {
    // Seconds counted in double first: nanoseconds do not fit a float exactly.
    float t = print_started_ ? static_cast<float>(std::chrono::duration<double>(now - *print_started_).count()) : 0.0f;
    auto p = print_job_progress(data_folder, *print_job_id_, t);
    // Each ending is logged once, because the job id is cleared below in the same call.
    switch (p.outcome) {
      case PrintOutcome::TimedOut: log::warn(kPrintLog, "인쇄 타임아웃 (60초): {}", *print_job_id_); break;
      case PrintOutcome::Failed: log::warn(kPrintLog, "{}: {}", p.text, *print_job_id_); break;
      case PrintOutcome::Waiting:
      case PrintOutcome::Done: break;
    }
    outcome_ = p.outcome;
    set_print_status(p.progress, std::move(p.text));
  }
  // Also reached without a job id, for a request that failed in watch.
  if (print_progress_ < 1.0f) return false;
  // The progress stays at 1, so calling update again before begin would return true again and
  // restart the done time.
  print_job_id_.reset();
  print_started_.reset();
  print_done_at_ = now;
  return true;
}

bool PrintFlow::done_elapsed(time_point now) {
  if (!print_done_at_ || now - *print_done_at_ <= kDoneTime) return false;
  // Cleared so that the end of the display time is reported once per print.
  print_done_at_.reset();
  return true;
}

void PrintFlow::set_print_status(float progress, std::string text) {
  print_progress_ = std::clamp(progress, 0.0f, 1.0f);
  status_text_ = std::move(text);
}

// For a failure or a time-out the view points into status_text_, so it must not be kept past the
// next change of the status.
std::string_view PrintFlow::done_text() const {
  switch (outcome_) {
    case PrintOutcome::Failed:
    case PrintOutcome::TimedOut: return status_text_;
    case PrintOutcome::Waiting:
    case PrintOutcome::Done: break;
  }
  return "인쇄 완료!";
}

std::string PrintFlow::percent_text() const {
  // Rounded to the nearest whole number; a job still waiting shows at most 95%.
  return fmt::format("{}%", std::lround(100.0f * print_progress_));
}

}  // namespace lumivista::gui
