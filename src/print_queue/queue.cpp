#include "print_queue/queue.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/json_record.hpp"
#include "common/text.hpp"

namespace lumivista {

namespace fs = std::filesystem;

namespace {

using namespace std::string_view_literals;

// In the order the producers write the keys (the reader takes any order).
const json_record::Record<QueueJob>& job_record() {
  using json_record::optional, json_record::required, json_record::WhenNone;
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

Error system_error(int err, std::string context) {
  Error e = Error::from_errno(err);
  e.add_context(std::move(context));
  return e;
}

fs::path folder_of(const fs::path& p) { return p.has_parent_path() ? p.parent_path() : fs::path("."); }

// The absolute form of `p` when it names its folder plainly: no "..", which
// could step back through a link, so equal texts mean the same folder.
std::optional<fs::path> plain_absolute(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return std::nullopt;
  for (const auto& part : abs)
    if (part == "..") return std::nullopt;
  abs = abs.lexically_normal();
  if (!abs.has_filename() && abs.has_parent_path() && abs != abs.root_path()) abs = abs.parent_path();
  return abs;
}

// Whether `image` lies directly in `folder`: by the paths' texts when they
// are plain (no system call), else by their real folders.
bool lies_directly_in(const fs::path& image, const fs::path& folder) {
  // A NUL ends the path the system sees before the text looked at here.
  if (text::has_control_character(image.native())) return false;
  if (auto abs = plain_absolute(image)) {
    if (!abs->has_filename()) return false;
    if (auto base = plain_absolute(folder); base && abs->parent_path() == *base) return true;
  }
  std::error_code ec;
  fs::path abs = fs::absolute(image, ec).lexically_normal();
  if (ec || !abs.has_filename()) return false;
  fs::path parent = fs::canonical(abs.parent_path(), ec);
  if (ec) return false;
  fs::path base = fs::canonical(folder, ec);
  return !ec && parent == base;
}

}  // namespace

std::string path_text(const fs::path& p) { return text::utf8_lossy(p.string()); }

Result<QueueJob> QueueJob::from_json(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return job_record().parse(text);
}

std::expected<QueueJob, QueueJobError> read_queue_job(const fs::path& path) {
  auto bytes = atomic_file::read_regular(path, kMaxJobFileBytes);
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
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (is_json_file_entry(*it)) out.push_back(it->path());
  }
  return out;
}

bool written_recently(const fs::path& path, const Clock& clock) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return true;
  auto written = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return clock.now() - written < kJobFileSettleTime;
}

ClaimResult claim_job(const fs::path& job, std::string_view label) {
  ClaimResult r;
  if (!job.has_filename() || !job.has_parent_path()) return r;
  if (!is_safe_path_component(label)) {
    r.kind = ClaimResult::Kind::Failed;
    r.error = Error(fmt::format("파일 이름에 쓸 수 없는 프린터 id: \"{}\"", text::utf8_lossy(label)));
    return r;
  }
  fs::path claim = job.parent_path() / (job.filename().string() + std::string(kClaimMarker) + std::string(label));
  if (::rename(job.c_str(), claim.c_str()) != 0) {
    int err = errno;
    r.kind = err == ENOENT ? ClaimResult::Kind::Lost : ClaimResult::Kind::Failed;
    r.error = Error::from_errno(err);
    return r;
  }
  // Durable before the job is printed: after a power cut the job is found
  // under the name it was printed under.
  (void)atomic_file::sync_folder(job.parent_path());
  r.kind = ClaimResult::Kind::Claimed;
  r.claim = std::move(claim);
  return r;
}

std::optional<std::string> claim_original_name(const fs::path& claim) {
  std::string name = name_text(claim);
  auto at = name.rfind(kClaimMarker);
  if (at == std::string::npos) return std::nullopt;
  return name.substr(0, at);
}

Status revert_claim(const fs::path& claim) {
  auto name = claim_original_name(claim);
  if (!name) return fail("claimed 파일명 파싱 실패");
  fs::path target = folder_of(claim) / *name;
  // Not synced: should a power cut undo it, the clean-up gives the claim back.
  if (::rename(claim.c_str(), target.c_str()) != 0) {
    return fail(system_error(errno, fmt::format("claim 되돌림 실패: {}", path_text(target))));
  }
  return ok();
}

Status move_claim_to_done(const fs::path& claim, const fs::path& image, const fs::path& done) {
  auto name = claim_original_name(claim);
  if (!name) return fail("claimed 파일명 파싱 실패");
  fs::path target = done / *name;
  if (::rename(claim.c_str(), target.c_str()) != 0) {
    return fail(system_error(errno, fmt::format("done 이동 실패: {}", path_text(target))));
  }
  // Only an image of the queue is moved; one named from anywhere else stays.
  const fs::path folder = folder_of(claim);
  if (image.has_filename() && lies_directly_in(image, folder)) {
    fs::path image_target = done / image.filename();
    ::rename(image.c_str(), image_target.c_str());
  }
  // Both folders: a claim name that came back after a power cut would be
  // given back to `pending` by the clean-up and printed a second time.
  (void)atomic_file::sync_folder(done);
  (void)atomic_file::sync_folder(folder);
  return ok();
}

Result<fs::path> move_claim_to_aborted(const fs::path& claim, const fs::path& aborted) {
  std::error_code ec;
  fs::create_directories(aborted, ec);
  if (ec) {
    Error e = Error::from_error_code(ec);
    e.add_context(fmt::format("aborted dir 생성: {}", path_text(aborted)));
    return fail(std::move(e));
  }
  auto name = claim_original_name(claim);
  if (!name) return fail("claimed 파일명 파싱 실패");
  fs::path target = aborted / *name;
  if (::rename(claim.c_str(), target.c_str()) != 0) {
    return fail(system_error(errno, fmt::format("aborted 이동 실패: {}", path_text(target))));
  }
  (void)atomic_file::sync_folder(aborted);
  (void)atomic_file::sync_folder(folder_of(claim));
  return target;
}

Result<fs::path> mark_claim_printed(const fs::path& claim) {
  std::string name = name_text(claim);
  auto at = name.rfind(kClaimMarker);
  if (at == std::string::npos) return fail("claimed 파일명 파싱 실패");
  std::string marked = name.substr(0, at) + std::string(kPrintedMarker) + name.substr(at + kClaimMarker.size());
  fs::path folder = folder_of(claim);
  fs::path target = folder / marked;
  if (::rename(claim.c_str(), target.c_str()) != 0) {
    return fail(system_error(errno, fmt::format("인쇄 완료 표시 실패: {}", path_text(target))));
  }
  (void)atomic_file::sync_folder(folder);
  return target;
}

Status check_image_in_folder(const fs::path& image, const fs::path& folder) {
  if (text::has_control_character(image.native())) {
    return fail("이미지 경로에 제어 문자가 있음: \"{}\"", text::json_escape(text::utf8_lossy(image.native())));
  }
  if (!lies_directly_in(image, folder)) return fail("pending 폴더 밖의 이미지: {}", path_text(image));
  std::string name = image.filename().string();
  if (name == "." || name == "..") return fail("pending 폴더 밖의 이미지: {}", path_text(image));
  // A link would let the printer read, and the filing move, a file elsewhere.
  struct stat st;
  if (::lstat(image.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return fail("이미지 경로가 링크임: {}", path_text(image));
  }
  return ok();
}

Result<std::string> read_job_image(const fs::path& image, const fs::path& folder) {
  if (auto inside = check_image_in_folder(image, folder); !inside) return fail(inside.error());
  return atomic_file::read_regular(image, kMaxJobImageBytes);
}

fs::path aborted_dir_for(const fs::path& done) {
  return done.has_parent_path() ? done.parent_path() / "aborted" : fs::path("aborted");
}

}  // namespace lumivista
