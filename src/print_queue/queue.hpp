// The print queue on plain files: the job record, and the renames that move a
// job between `pending`, `done` and `aborted`. The rename of the job file is
// the only arbitration between workers, so every operation here is one rename
// and every failure is reported, never retried.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/safe_path.hpp"

namespace lumivista {

// What a claim name carries between the job file's name and the worker label.
inline constexpr std::string_view kClaimMarker = ".inflight_";
// What a printed job whose filing failed carries in its place (mark_claim_printed).
inline constexpr std::string_view kPrintedMarker = ".printed_";

struct QueueJob {
  std::string job_id;
  std::string image_path;
  uint8_t density = 0;
  uint32_t copies = 1;
  std::string server_url;
  std::string device_id;
  std::optional<std::string> paper_type;
  std::optional<std::string> printer_tag;
  std::optional<bool> borderless;
  std::optional<std::string> paper_size;

  // Parses a job file's text (one leading byte-order mark allowed); the
  // failure is the reader's text with line and column.
  static Result<QueueJob> from_json(std::string_view text);

  // The record's text as the producers write it; the reader takes each form.
  enum class Form {
    Pretty,   // two-space indent, no final newline
    Compact,  // no white space
    Sorted,   // no white space, keys in byte order, "paper_type" null when unset
  };
  // Pretty and Compact: job_id, image_path, density, copies, server_url,
  // device_id, then those of paper_type, printer_tag, paper_size and
  // borderless that are set. Sorted: the same keys and "paper_type" always.
  // Fails when a text is not valid UTF-8, so a path is never replaced by
  // another one.
  Result<std::string> to_json(Form form) const;

  bool operator==(const QueueJob&) const = default;
};

struct QueueJobError {
  enum class Kind { Read, Parse };
  Kind kind;
  Error error;
};

// Limits of what a job may hold: its job file and its copies. Its image is
// a picture file, within image::kMaxPictureFileBytes.
inline constexpr uint64_t kMaxJobFileBytes = uint64_t{1} << 20;
inline constexpr uint32_t kMaxJobCopies = 99;
// A job file younger than this that cannot be read as a job may still be
// being written by a producer that does not rename its files in: it is
// passed over until it is older.
inline constexpr std::chrono::seconds kJobFileSettleTime{5};

// Reads a job file or a claim: a regular file of at most kMaxJobFileBytes,
// never through a link and never waited on. A file that is not UTF-8 is a
// read error.
std::expected<QueueJob, QueueJobError> read_queue_job(const std::filesystem::path& path);

// Whether the file was last written less than kJobFileSettleTime before the
// clock's now (or cannot be looked at: it is then no older).
bool written_recently(const std::filesystem::path& path, const Clock& clock);

// Scan filter: an entry whose extension is exactly "json".
bool is_json_file_entry(const std::filesystem::directory_entry& entry);
// The job files of a folder, as listed (unsorted); empty when it cannot be listed.
std::vector<std::filesystem::path> list_job_files(const std::filesystem::path& pending);


struct ClaimResult {
  enum class Kind {
    Claimed,  // `claim` is the claim's path
    Lost,     // another worker or the clean-up took the file first
    Failed,   // `error` tells why
    Skipped,  // the path has no file name or no folder: not a job
  };
  Kind kind = Kind::Skipped;
  std::filesystem::path claim;
  Error error;
};

// Renames `<job>.json` to `<job>.json.inflight_<label>`. The rename keeps the
// last-write time, the moment the producer wrote the job, which the one-hour
// clean-up goes by, also after the job is given back; the claim's own age is
// the time since the rename (its status-change time, see recover_orphan_claims).
ClaimResult claim_job(const std::filesystem::path& job, std::string_view label);
// The claim's path that claim_job makes: `<job>.json.inflight_<label>`.
std::filesystem::path claim_path(const std::filesystem::path& job, std::string_view label);

// The name before the last ".inflight_", or none.
std::optional<std::string> claim_original_name(const std::filesystem::path& claim);

// Gives a claim back to `pending` under its unclaimed name.
Status revert_claim(const std::filesystem::path& claim);

// Rewrites the copies of a claim's record in place, whole: the rest of the
// record as it reads, and its last-write time (the producer's, which the
// clean-up and a job's identity go by), kept. For a job that goes back owing
// only some of its copies. On failure the claim is as it was.
Status set_claim_copies(const std::filesystem::path& claim, uint32_t copies);

// Files a printed job: the claim into `done` under its unclaimed name, then
// the image under its own name when it lies in the claim's folder (an image
// anywhere else is left where it is).
Status move_claim_to_done(const std::filesystem::path& claim, const std::filesystem::path& image,
                          const std::filesystem::path& done);

// Files a job that cannot be printed under `aborted` (created when missing);
// its image is not touched. Gives the new path.
Result<std::filesystem::path> move_claim_to_aborted(const std::filesystem::path& claim,
                                                    const std::filesystem::path& aborted);

// Marks a printed job whose filing failed, so that no scan and no clean-up
// gives it back to be printed again: `<job>.json.printed_<label>` beside it.
Result<std::filesystem::path> mark_claim_printed(const std::filesystem::path& claim);

// Whether `image` names a plain file (not a link) directly inside `folder`,
// by safe_path's check_plain_entry. Fails with the reason when it does not; a
// path holding a control character (a NUL would end the path the system sees
// before the text that was checked) is refused outright.
Status check_image_in_folder(const std::filesystem::path& image, const std::filesystem::path& folder);

// A job's image, checked by check_image_in_folder and read as the same path:
// a regular file of at most image::kMaxPictureFileBytes, never through a
// link and never waited on.
Result<std::string> read_job_image(const std::filesystem::path& image, const std::filesystem::path& folder);

// The aborted folder beside `done`: that of the same QueueFolders.
std::filesystem::path aborted_dir_for(const std::filesystem::path& done);

// A path as messages show it.
std::string path_text(const std::filesystem::path& p);

}  // namespace lumivista
