#include "print_queue/submit.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/safe_path.hpp"
#include "common/text.hpp"
#include "platform/files.hpp"
#include "print_queue/folders.hpp"

namespace lumivista::print_queue {

namespace fs = std::filesystem;

namespace {

// Every image name a producer gives a job; any of them marks the id as taken.
constexpr std::array<std::string_view, 2> kImageExtensions = {"img", "png"};
constexpr int kMaxSuffix = 1000;

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

void remove_quietly(const fs::path& p) { (void)platform::remove_file(p); }

std::optional<fs::path> file_of(const fs::path& folder, std::string_view id, std::string_view extension) {
  return child_path(folder, fmt::format("{}.{}", id, extension));
}

// A claim `<id>.json.inflight_*`, or with `marker` a printed mark `<id>.json.printed_*`.
bool is_claim_of(std::string_view entry, std::string_view id, std::string_view marker = kClaimMarker) {
  return entry.starts_with(fmt::format("{}.json{}", id, marker));
}

const std::string* first_entry_of(const std::vector<std::string>& entries, std::string_view id,
                                  std::string_view marker) {
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const std::string& entry) { return is_claim_of(entry, id, marker); });
  return it == entries.end() ? nullptr : &*it;
}

bool any_entry_of(const std::vector<std::string>& entries, std::string_view id, std::string_view marker) {
  return first_entry_of(entries, id, marker) != nullptr;
}

bool any_exists(const fs::path& folder, std::string_view id, std::span<const std::string_view> extensions) {
  for (auto extension : extensions) {
    auto file = file_of(folder, id, extension);
    if (!file || entry_exists(*file)) return true;
  }
  return false;
}

// `server_job` is the server's own id, found to be queued by nobody: its lone
// image and a record in aborted do not take it.
bool id_taken(const fs::path& pending, const std::vector<std::string>& entries, std::string_view id,
              bool server_job) {
  // Filing moves the image into done too, so an image there would be replaced.
  constexpr std::array<std::string_view, 3> kJobFiles = {"json", kImageExtensions[0], kImageExtensions[1]};
  constexpr std::array<std::string_view, 1> kRecord = {kJobFiles[0]};
  const auto queue = QueueFolders::of_pending(pending);
  if (any_exists(pending, id, server_job ? std::span<const std::string_view>(kRecord) : kJobFiles) ||
      any_exists(queue.done(), id, kJobFiles) || (!server_job && any_exists(queue.aborted(), id, kRecord))) {
    return true;
  }
  return any_entry_of(entries, id, kClaimMarker) || any_entry_of(entries, id, kPrintedMarker);
}

Result<std::vector<std::string>> entry_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(Error::from_error_code(ec));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(Error::from_error_code(ec));
    names.push_back(it->path().filename().string());
  }
  return names;
}

std::unexpected<SubmitError> failed(SubmitError::Step step, Error error) {
  return std::unexpected(SubmitError{step, std::move(error)});
}

// Removes a temporary file when the submit ends, however it ends.
struct TempFile {
  fs::path path;
  ~TempFile() {
    if (!path.empty()) remove_quietly(path);
  }
};

}  // namespace

std::expected<SubmittedJob, SubmitError> submit_job(const fs::path& pending, QueueJob job,
                                                    std::string_view image_bytes, const JobForm& form) {
  using Step = SubmitError::Step;
  const std::string wanted = job.job_id;
  auto first_image = file_of(pending, wanted, form.image_extension);
  if (!child_path(pending, wanted) || !first_image || !file_of(pending, wanted, "json")) {
    return failed(Step::Image, Error::format("파일 이름으로 쓸 수 없는 작업 id: \"{}\"",
                                             text::json_escape(text::utf8_lossy(wanted))));
  }
  auto entries = entry_names(pending);
  if (!entries) return failed(Step::Image, entries.error());

  auto image_written = atomic_file::write_temp_for(*first_image, image_bytes);
  if (!image_written) return failed(Step::Image, image_written.error());
  TempFile image_temp{std::move(*image_written)};

  for (int n = 1; n <= kMaxSuffix; ++n) {
    std::string id = n == 1 ? wanted : fmt::format("{}-{}", wanted, n);
    const bool server_job = form.server_id && n == 1;
    if (id_taken(pending, *entries, id, server_job)) continue;
    auto image = file_of(pending, id, form.image_extension);
    auto record = file_of(pending, id, "json");
    if (!image || !record) break;  // the suffix made the name too long

    job.job_id = form.record_keeps_id ? wanted : id;
    job.image_path = image->string();
    auto text = job.to_json(form.record);
    if (!text) return failed(Step::Serialise, text.error());

    // A lone image of the server's job is half of an earlier write: the new
    // one takes its place.
    if (server_job) remove_quietly(*image);
    // The image is whole in the queue before its record exists.
    if (auto s = atomic_file::place_new(image_temp.path, *image); !s) {
      if (s.error().sys_errno() == EEXIST) continue;
      return failed(Step::Image, s.error());
    }
    auto record_written = atomic_file::write_temp_for(*record, *text);
    TempFile record_temp{record_written ? *record_written : fs::path()};
    Status placed = record_written ? atomic_file::place_new(record_temp.path, *record) : fail(record_written.error());
    if (!placed) {
      remove_quietly(*image);  // no worker takes an image without a record
      if (placed.error().sys_errno() == EEXIST) continue;
      return failed(Step::Record, placed.error());
    }
    return SubmittedJob{std::move(id), std::move(*image), std::move(*record)};
  }
  return failed(Step::Image, Error::format("쓸 수 있는 작업 id 없음: \"{}\"", text::json_escape(wanted)));
}

JobState job_state(const fs::path& pending, std::string_view job_id) {
  auto record_in = [&](const fs::path& folder) {
    auto record = file_of(folder, job_id, "json");
    return record && entry_exists(*record);
  };
  if (!child_path(pending, job_id)) return JobState::Unknown;
  const auto queue = QueueFolders::of_pending(pending);
  if (record_in(queue.done())) return JobState::Done;
  if (record_in(queue.aborted())) return JobState::Aborted;
  if (record_in(pending)) return JobState::Pending;
  for (auto extension : kImageExtensions) {
    auto image = file_of(pending, job_id, extension);
    if (image && entry_exists(*image)) return JobState::Claimed;
  }
  // An image kept elsewhere leaves only the claim to tell.
  if (auto entries = entry_names(pending); entries && any_entry_of(*entries, job_id, kClaimMarker)) {
    return JobState::Claimed;
  }
  return JobState::Unknown;
}

namespace {

ServerJob look_for_server_job(const fs::path& pending, std::string_view job_id) {
  using S = ServerJobState;
  // In the order a job moves, so a record moved on between two looks is met
  // again at its next place: the folder is listed after the record's name
  // was looked at.
  auto record = file_of(pending, job_id, "json");
  if (record && entry_exists(*record)) return {S::Waiting, *record};
  auto entries = entry_names(pending).value_or(std::vector<std::string>{});
  if (any_entry_of(entries, job_id, kClaimMarker)) return {S::Claimed, {}};
  if (const std::string* mark = first_entry_of(entries, job_id, kPrintedMarker)) {
    return {S::Printed, pending / *mark};
  }
  const auto queue = QueueFolders::of_pending(pending);
  if (auto done = file_of(queue.done(), job_id, "json"); done && entry_exists(*done)) return {S::Done, *done};
  if (auto aborted = file_of(queue.aborted(), job_id, "json"); aborted && entry_exists(*aborted)) {
    return {S::Aborted, *aborted};
  }
  if (any_exists(pending, job_id, kImageExtensions)) return {S::LoneImage, {}};
  return {S::Absent, {}};
}

}  // namespace

ServerJob server_job_state(const fs::path& pending, std::string_view job_id) {
  if (!child_path(pending, job_id)) return {};
  ServerJob found = look_for_server_job(pending, job_id);
  if (should_queue(found.state)) found = look_for_server_job(pending, job_id);
  return found;
}

}  // namespace lumivista::print_queue
