/*
 * Hands images to the print queue and reads ticket numbers from form text. enqueue_print_job makes
 * the folder, fills the record and leaves the storing to submit_job, whose id it returns because
 * that may differ from the one asked for.
 */
#include "web_admin/print_job.hpp"

#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "config/data_dir.hpp"
#include "print_queue/folders.hpp"
#include "print_queue/submit.hpp"

namespace lumivista::web_admin {

namespace fs = std::filesystem;

Result<std::string> enqueue_print_job(std::string_view tag, std::string_view image,
                                      std::optional<std::string> paper_type, const Clock& clock) {
  const fs::path pending = QueueFolders(data_dir()).pending();
  std::error_code ec;
  fs::create_directories(pending, ec);
  if (ec) return fail(Error::from_error_code(ec));

  auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  QueueJob job;
  // Tag "7" at second 1700000000 gives "kiosk-7-1700000000"; a clock before 1970 counts as 0.
  job.job_id = fmt::format("kiosk-{}-{}", tag, secs > 0 ? secs : 0);
  job.density = 14;
  job.copies = 1;
  job.device_id = "kiosk";
  job.paper_type = std::move(paper_type);
  auto queued = print_queue::submit_job(pending, std::move(job), image, {QueueJob::Form::Sorted, "img"});
  if (!queued) return fail(std::move(queued.error().error));
  return std::move(queued->job_id);
}

uint32_t parse_ticket_number(std::string_view text) {
  // from_chars takes no "+", so one is dropped first: "+5" gives 5, while "++5", "12a" and
  // 4294967296 (out of range) give 0.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return 0;
  uint32_t n = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (err != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

}  // namespace lumivista::web_admin
