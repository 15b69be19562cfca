// The kiosk's print flow: the print image (the photo scaled to the receipt
// printer's 576 dots, its QR image below), the two queue files the printer
// service takes it from, and the progress the Printing overlay shows, read
// from where those files are.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "image_proc/image.hpp"
#include "print_queue/submit.hpp"

namespace lumivista::gui {

inline constexpr std::string_view kPrintLog = "lumivista::gui::preview";

inline constexpr uint32_t kPrintWidth = 576;
inline constexpr uint32_t kQrGap = 16;
inline constexpr uint8_t kKioskDensity = 14;

// The photo scaled to 576 wide (Lanczos-3, height in proportion), and, with a
// QR image, 16 white rows and the QR image stretched to 576 x 576, on opaque
// white; 8-bit RGBA. Refused when the result would exceed the decoded-image
// cap (a very tall, thin photo), so a crafted file cannot exhaust memory.
Result<image::Image> compose_print_image(const image::Image& photo, const image::Image* qr);

// "kiosk-" and the milliseconds since 1970 (0 before it).
std::string kiosk_job_id(std::chrono::system_clock::time_point now);

// The job record as the kiosk writes it: job_id, image_path, density 14,
// copies 1, empty server_url and device_id, two-space indent, no final
// newline. Fails when a text is not valid UTF-8.
Result<std::string> kiosk_job_json(std::string_view job_id, std::string_view image_path);

// pending/<job id>.png and pending/<job id>.json.
using QueuedPrint = print_queue::SubmittedJob;

// The print request: composes the photo (or, when it cannot be decoded,
// copies its bytes) and submits it to the queue as <job id>.png with its
// record in the kiosk's form (an id already in the queue gets a suffix). None
// when nothing was queued (the reason is logged); an image whose record could
// not be written is removed.
std::optional<QueuedPrint> queue_kiosk_print(const std::filesystem::path& data_folder,
                                             const std::optional<std::filesystem::path>& photo,
                                             const std::optional<std::filesystem::path>& qr, const Clock& clock);

// ---- Progress ----------------------------------------------------------------

enum class PrintOutcome { Waiting, Done, Failed, TimedOut };

struct PrintProgress {
  float progress = 0;
  std::string text;
  PrintOutcome outcome = PrintOutcome::Waiting;
};

inline constexpr float kPrintTimeoutSecs = 60.0f;
// What a job still queued after the time-out shows.
inline constexpr std::string_view kPrintQueuedText = "인쇄 대기 중 — 잠시 후 출력됩니다";

// The job's progress `secs` seconds after it was queued, from the queue
// folders: waiting while its record is in pending, being printed once the
// record was claimed and only the image is left, done when the record is in
// done. A record filed under aborted, or a job gone from pending without
// reaching done, is a failure. After 60 s (strictly) a job still waiting
// times out.
PrintProgress print_job_progress(const std::filesystem::path& data_folder, std::string_view job_id, float secs);

// What the Printing and PrintDone screens show, and when they move on.
class PrintFlow {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds kDoneTime{5};

  // At the start of a request: 0 and "준비 중...".
  void begin();
  // After the request: the queued job to watch, or none, which fails the
  // request at once (the overlay then says so instead of waiting forever).
  void watch(std::optional<std::string> job_id, time_point now);
  // Once a frame on Printing: true when it has finished (done, failed or
  // timed out), the moment the screen becomes PrintDone.
  bool update(const std::filesystem::path& data_folder, time_point now);
  // Once a frame on PrintDone: true when its 5 s are over (strictly).
  bool done_elapsed(time_point now);

  // Clamped to [0, 1].
  void set_print_status(float progress, std::string text);

  float print_progress() const { return print_progress_; }
  const std::string& status_text() const { return status_text_; }
  const std::optional<std::string>& print_job_id() const { return print_job_id_; }
  bool failed() const { return outcome_ == PrintOutcome::Failed; }
  // How the last print ended: done, failed, or still queued at the time-out.
  PrintOutcome outcome() const { return outcome_; }
  // "인쇄 완료!", the failure when the print failed, or the notice that a
  // job still queued at the time-out will come out later.
  std::string_view done_text() const;
  // "42%": the progress as a whole percentage.
  std::string percent_text() const;

 private:
  std::string status_text_ = "준비 중...";
  float print_progress_ = 0;
  std::optional<std::string> print_job_id_;
  std::optional<time_point> print_started_;
  std::optional<time_point> print_done_at_;
  PrintOutcome outcome_ = PrintOutcome::Waiting;
};

}  // namespace lumivista::gui
