/*
 * Moves print jobs through the queue by renaming their files, and turns their records into JSON
 * and back. claim_job puts a worker's label behind the name of a job file; the claim can then go
 * to revert_claim, move_claim_to_done or move_claim_to_aborted, or to mark_claim_printed when
 * filing failed. Nothing about a job is held in memory between these calls: its folder and file
 * name are its state, and the later steps cut the original name back out of the claim's name.
 * Records come in through read_queue_job, which set_claim_copies also uses before it rewrites one.
 */
#include "print_queue/queue.hpp"

#include <array>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/json_record.hpp"
#include "common/text.hpp"
#include "image_proc/image.hpp"
#include "platform/files.hpp"
#include "print_queue/folders.hpp"

namespace lumivista {

namespace fs = std::filesystem;

namespace {

using namespace std::string_view_literals;

// In the order the producers write the keys (the reader takes any order).
const json_record::Record<QueueJob>& job_record() {
  using json_record::optional, json_record::required, json_record::WhenNone;
  // Built once, on the first call, and used by both from_json and to_json, so a field added here
  // is read and written alike. The order of this list, not that of the struct's members, is the
  // order of the keys: paper_size comes before borderless.
  static const json_record::Record<QueueJob> record(
      json_record::Form("struct QueueJob"),
      {
          required("job_id", &QueueJob::job_id),
          required("image_path", &QueueJob::image_path),
          optional("density", &QueueJob::density),
          optional("copies", &QueueJob::copies),
          optional("server_url", &QueueJob::server_url),
          optional("device_id", &QueueJob::device_id),
          optional("paper_type", &QueueJob::paper_type).when_none(WhenNone::NullWhenSorted),
          optional("printer_tag", &QueueJob::printer_tag).when_none(WhenNone::LeftOut),
          optional("paper_size", &QueueJob::paper_size).when_none(WhenNone::LeftOut),
          optional("borderless", &QueueJob::borderless).when_none(WhenNone::LeftOut),
      });
  return record;
}

// The file name as text, with what cannot be converted replaced.
std::string name_text(const fs::path& p) { return text::utf8_lossy(p.filename().string()); }

Error system_error(Error e, std::string context) {
  e.add_context(std::move(context));
  return e;
}

// A bare file name has an empty parent path; "." stands in for it, so that there is a folder to
// sync and to compare an image's path with.
fs::path folder_of(const fs::path& p) { return p.has_parent_path() ? p.parent_path() : fs::path("."); }

}  // namespace

std::string path_text(const fs::path& p) { return text::utf8_lossy(p.string()); }

Result<QueueJob> QueueJob::from_json(std::string_view text) {
  // The byte-order mark is three bytes in UTF-8 and is no part of JSON, so it goes before the
  // parser sees the text.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return job_record().parse(text);
}

// The kind of error tells callers whether the content was judged at all: Parse means the text was
// read whole and is no job, while Read says nothing about the job itself. The clean-up relies on
// this when it keeps a record it could not read for the moment.
std::expected<QueueJob, QueueJobError> read_queue_job(const fs::path& path) {
  auto bytes = atomic_file::read(path, kMaxJobFileBytes, atomic_file::Links::Refuse);
  if (!bytes) return std::unexpected(QueueJobError{QueueJobError::Kind::Read, bytes.error()});
  if (!text::is_valid_utf8(*bytes)) {
    return std::unexpected(QueueJobError{QueueJobError::Kind::Read, Error("stream did not contain valid UTF-8")});
  }
  auto job = QueueJob::from_json(*bytes);
  if (!job) return std::unexpected(QueueJobError{QueueJobError::Kind::Parse, job.error()});
  return std::move(*job);
}

Result<std::string> QueueJob::to_json(Form form) const {
  return job_record().strict_text(*this, {.pretty = form == Form::Pretty, .sorted_keys = form == Form::Sorted});
}

bool is_json_file_entry(const fs::directory_entry& entry) { return entry.path().extension() == ".json"; }

std::vector<fs::path> list_job_files(const fs::path& pending) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(pending, ec);
  if (ec) return out;
  // A failed increment turns the iterator into the end iterator, so a listing that breaks off
  // midway gives the files found up to then.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (is_json_file_entry(*it)) out.push_back(it->path());
  }
  return out;
}

bool written_recently(const fs::path& path, const Clock& clock) {
  auto facts = platform::entry_facts(path);
  // A file that cannot be looked at counts as recent, so a caller passes over it for now instead
  // of judging it broken.
  if (!facts) return true;
  // Exactly five seconds old is no longer recent. A time ahead of the clock gives a negative age
  // and so counts as recent.
  return clock.now() - facts->modified < kJobFileSettleTime;
}

ClaimResult claim_job(const fs::path& job, std::string_view label) {
  ClaimResult r;
  // `r` still has its default kind, Skipped. A bare `a.json` ends here too, since it has no parent
  // path.
  if (!job.has_filename() || !job.has_parent_path()) return r;
  // The label becomes part of a file name, so it is checked before anything is renamed; a
  // separator in it would point the claim at another folder.
  if (!is_safe_path_component(label)) {
    r.kind = ClaimResult::Kind::Failed;
    r.error = Error(fmt::format("파일 이름에 쓸 수 없는 프린터 id: \"{}\"", text::utf8_lossy(label)));
    return r;
  }
  fs::path claim = claim_path(job, label);
  if (auto renamed = platform::rename_entry(job, claim); !renamed) {
    // ENOENT is the ordinary outcome of losing the race: the first rename took the job file's name
    // away. Other errors leave the question open and are reported as Failed.
    r.kind = renamed.error().sys_errno() == ENOENT ? ClaimResult::Kind::Lost : ClaimResult::Kind::Failed;
    r.error = std::move(renamed.error());
    return r;
  }
  // Durable before the job is printed: after a power cut the job is found
  // under the name it was printed under.
  (void)atomic_file::sync_folder(job.parent_path());
  r.kind = ClaimResult::Kind::Claimed;
  r.claim = std::move(claim);
  return r;
}

fs::path claim_path(const fs::path& job, std::string_view label) {
  // With the label `p1`, `a.json` becomes `a.json.inflight_p1`. Its extension is then
  // `.inflight_p1`, so list_job_files no longer offers it to other workers.
  return job.parent_path() / (job.filename().string() + std::string(kClaimMarker) + std::string(label));
}

std::optional<std::string> claim_original_name(const fs::path& claim) {
  std::string name = name_text(claim);
  // The last marker counts, since claiming appends one: `a.inflight_b.json.inflight_p1` gives back
  // `a.inflight_b.json`.
  auto at = name.rfind(kClaimMarker);
  if (at == std::string::npos) return std::nullopt;
  return name.substr(0, at);
}

Status revert_claim(const fs::path& claim) {
  auto name = claim_original_name(claim);
  if (!name) return fail("claimed 파일명 파싱 실패");
  fs::path target = folder_of(claim) / *name;
  // Not synced: should a power cut undo it, the clean-up gives the claim back.
  if (auto renamed = platform::rename_entry(claim, target); !renamed) {
    return fail(system_error(std::move(renamed.error()), fmt::format("claim 되돌림 실패: {}", path_text(target))));
  }
  return ok();
}

Status set_claim_copies(const fs::path& claim, uint32_t copies) {
  const std::string what = fmt::format("claim 매수 기록 실패: {}", path_text(claim));
  auto job = read_queue_job(claim);
  if (!job) return fail(system_error(std::move(job.error().error), what));
  std::error_code ec;
  // Taken before the new text is written, because the temporary file starts with a time of its own
  // and the claim's would be lost with the replacement.
  const auto written = fs::last_write_time(claim, ec);
  if (ec) return fail(system_error(Error::from_error_code(ec), what));
  job->copies = copies;
  auto text = job->to_json(QueueJob::Form::Compact);
  if (!text) return fail(system_error(std::move(text.error()), what));
  auto written_temp = atomic_file::write_temp_for(claim, *text);
  if (!written_temp) return fail(system_error(std::move(written_temp.error()), what));
  const fs::path temp = std::move(*written_temp);
  // Until the replacement the claim itself is untouched, so giving up only has to remove the
  // temporary file. An error from that removal is dropped in favour of the one that caused it.
  auto give_up = [&](Error e) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return fail(system_error(std::move(e), what));
  };
  // Dated before it is renamed in, so no reader meets the job younger than it is.
  if (fs::last_write_time(temp, written, ec); ec) return give_up(Error::from_error_code(ec));
  if (auto placed = atomic_file::replace(temp, claim); !placed) return give_up(std::move(placed.error()));
  return ok();
}

Status move_claim_to_done(const fs::path& claim, const fs::path& image, const fs::path& done) {
  auto name = claim_original_name(claim);
  if (!name) return fail("claimed 파일명 파싱 실패");
  fs::path target = done / *name;
  // The record goes first and decides the result: if this fails, neither file has moved and the
  // claim can still be marked as printed. Once it succeeds the job counts as filed, so a failure
  // to move the image afterwards is not reported.
  if (auto renamed = platform::rename_entry(claim, target); !renamed) {
    return fail(system_error(std::move(renamed.error()), fmt::format("done 이동 실패: {}", path_text(target))));
  }
  // Only an image of the queue is moved; one named from anywhere else stays.
  const fs::path folder = folder_of(claim);
  if (image.has_filename() && lies_directly_in(folder, image)) {
    fs::path image_target = done / image.filename();
    (void)platform::rename_entry(image, image_target);
  }
  // Both folders: a claim name that came back after a power cut would be
  // given back to `pending` by the clean-up and printed a second time.
  (void)atomic_file::sync_folder(done);
  (void)atomic_file::sync_folder(folder);
  return ok();
}

Result<fs::path> move_claim_to_aborted(const fs::path& claim, const fs::path& aborted) {
  std::error_code ec;
  // A folder that already exists is no error here.
  fs::create_directories(aborted, ec);
  if (ec) {
    Error e = Error::from_error_code(ec);
    e.add_context(fmt::format("aborted dir 생성: {}", path_text(aborted)));
    return fail(std::move(e));
  }
  auto name = claim_original_name(claim);
  if (!name) return fail("claimed 파일명 파싱 실패");
  fs::path target = aborted / *name;
  if (auto renamed = platform::rename_entry(claim, target); !renamed) {
    return fail(system_error(std::move(renamed.error()), fmt::format("aborted 이동 실패: {}", path_text(target))));
  }
  (void)atomic_file::sync_folder(aborted);
  (void)atomic_file::sync_folder(folder_of(claim));
  return target;
}

Result<fs::path> mark_claim_printed(const fs::path& claim) {
  std::string name = name_text(claim);
  auto at = name.rfind(kClaimMarker);
  if (at == std::string::npos) return fail("claimed 파일명 파싱 실패");
  // Only the marker is exchanged; the label stays. In `a.json.inflight_p1` the marker starts at 6
  // and is 10 long, so the tail from 16 is `p1` and the result is `a.json.printed_p1`. With no
  // claim marker left in that name, the clean-up does not take it for a claim to give back.
  std::string marked = name.substr(0, at) + std::string(kPrintedMarker) + name.substr(at + kClaimMarker.size());
  fs::path folder = folder_of(claim);
  fs::path target = folder / marked;
  if (auto renamed = platform::rename_entry(claim, target); !renamed) {
    return fail(system_error(std::move(renamed.error()), fmt::format("인쇄 완료 표시 실패: {}", path_text(target))));
  }
  (void)atomic_file::sync_folder(folder);
  return target;
}

Status check_image_in_folder(const fs::path& image, const fs::path& folder) {
  switch (check_plain_entry(folder, image)) {
    case EntryCheck::Plain: return ok();
    case EntryCheck::ControlCharacter:
      // The path is escaped for the message, so the control character shows up as text instead of
      // acting on the log or terminal.
      return fail("이미지 경로에 제어 문자가 있음: \"{}\"", text::json_escape(text::utf8_lossy(image.native())));
    case EntryCheck::Outside: break;
    // A link would let the printer read, and the filing move, a file elsewhere.
    case EntryCheck::Link: return fail("이미지 경로가 링크임: {}", path_text(image));
  }
  // Reached for Outside alone; the other cases return within the switch.
  return fail("pending 폴더 밖의 이미지: {}", path_text(image));
}

Result<std::string> read_job_image(const fs::path& image, const fs::path& folder) {
  if (auto inside = check_image_in_folder(image, folder); !inside) return fail(inside.error());
  // The check and the read look at the path separately, so links are refused here again: one put
  // in place between the two is not followed.
  return atomic_file::read(image, image::kMaxPictureFileBytes, atomic_file::Links::Refuse);
}

// Goes by the parent of `done`: for `q/done` it is the aborted folder of the queue rooted at `q`.
fs::path aborted_dir_for(const fs::path& done) { return QueueFolders(done.parent_path()).aborted(); }

}  // namespace lumivista
