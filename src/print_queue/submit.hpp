// The one writer of print-queue jobs, and where a written job has got to.
// Every producer (the kiosk screen, the web administration, the test print,
// the fetcher) drops its jobs into `pending` through submit_job.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "print_queue/queue.hpp"

namespace lumivista::print_queue {

// How a producer's two files look.
struct JobForm {
  QueueJob::Form record = QueueJob::Form::Compact;
  std::string_view image_extension = "img";  // the kiosk's composed print is "png"
  // The record's job_id stays as given when the files take a suffix: an id
  // a server gave names the job in that server's reports, whatever the files
  // are called.
  bool record_keeps_id = false;
  // The id came from a server, and server_job_state found nothing of the job
  // waiting, claimed, printed or done: an image alone in `pending` (a writer
  // was cut between its two files) is replaced, and a record in `aborted` (a
  // job never printed) does not take the id.
  bool server_id = false;
};

struct SubmittedJob {
  std::string job_id;            // the id actually used, perhaps with a suffix
  std::filesystem::path image;   // pending/<job id>.<extension>
  std::filesystem::path record;  // pending/<job id>.json
};

struct SubmitError {
  enum class Step {
    Image,      // no file was written (an unusable id, the image write failed)
    Serialise,  // the record has no text (a path that is not UTF-8); nothing written
    Record,     // the record could not be written; the image was removed again
  };
  Step step;
  Error error;  // the system's own error where there is one, with nothing added
};

// Writes the job's image and then its record into `pending`, each whole under
// a temporary name and linked in, so a worker never meets half a job. The
// record's job_id (see `record_keeps_id`) and image_path are set here; the rest of `job` is written
// as given. The folder is not created.
//
// An id is taken while any of its files is in the queue: `<id>.img`,
// `<id>.png`, `<id>.json`, a claim `<id>.json.inflight_*` or a printed mark
// `<id>.json.printed_*` in `pending`,
// `<id>.json` or its image in `done`, or `<id>.json` in `aborted` (`done` and
// `aborted` are the folders beside `pending`). A taken id gets the suffix
// "-2", "-3", ... instead of overwriting anything; a name that another writer
// links in first also moves on to the next suffix.
std::expected<SubmittedJob, SubmitError> submit_job(const std::filesystem::path& pending, QueueJob job,
                                                    std::string_view image_bytes, const JobForm& form = {});

enum class JobState {
  Pending,  // its record waits in pending
  Claimed,  // a worker took the record: a claim, or only the image left in pending
  Done,     // its record is in done
  Aborted,  // its record is in aborted
  Unknown,  // none of these (never written, or cleaned up)
};

// Where the job `job_id` is, from `pending` and the `done` and `aborted`
// folders beside it; looked at in the order done, aborted, pending, claimed.
JobState job_state(const std::filesystem::path& pending, std::string_view job_id);

// What the queue holds of a job whose id a server gave, for a producer that
// must queue each of the server's jobs once.
enum class ServerJobState {
  Absent,     // nothing: queue it
  LoneImage,  // only its image in pending, left by a writer cut between its two files: queue it
  Aborted,    // its record is in aborted and it never printed: queue it again
  Waiting,    // its record waits in pending
  Claimed,    // a worker holds its claim
  Printed,    // printed, but its filing failed (a `.printed_` mark holds its record)
  Done,       // its record is in done
};
struct ServerJob {
  ServerJobState state = ServerJobState::Absent;
  std::filesystem::path record;  // the record found: the mark for Printed, in done for Done
};
// Looked at in the order a job moves (waiting, claimed, printed, done), then
// aborted and the lone image, so a record moved on between two looks is met
// at its next place; a record moved back (a claim given back) may be missed
// once, so an answer that says to queue the job is looked at a second time.
ServerJob server_job_state(const std::filesystem::path& pending, std::string_view job_id);
inline bool should_queue(ServerJobState s) {
  return s == ServerJobState::Absent || s == ServerJobState::LoneImage || s == ServerJobState::Aborted;
}

}  // namespace lumivista::print_queue
