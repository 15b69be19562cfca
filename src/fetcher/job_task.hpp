// One push-print job from hand-over to queue: the id check, the claim, the
// image download with its attempts and waits, the image check, the queue
// files and the report to the server. A task runs on its own thread, holds
// one of the loop's permits for its whole life and tells nobody but the log
// and the server how it ended.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/http_client.hpp"
#include "fetcher/messages.hpp"
#include "print_queue/queue.hpp"

namespace lumivista::fetcher {

// Every line of the program is written under this target.
inline constexpr std::string_view kLogTarget = "lumivista_fetcher";

inline constexpr int kDownloadAttempts = 6;
// Images are held whole in memory; a larger one is refused while it is read.
inline constexpr std::uint64_t kMaxImageBytes = 50ull << 20;

// The wait after failed attempt n: min(2^(n-1), 30) seconds.
std::chrono::seconds retry_wait(int attempt);

// A job id names the two queue files and sits in the server's addresses:
// 1 to 128 characters of A-Z a-z 0-9 "." "_" "-", not starting with ".".
bool is_valid_job_id(std::string_view id);

// A counting semaphore whose permits go back when their holder ends.
class JobPermits {
  struct State;

 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { release(); }
    void release();

   private:
    friend class JobPermits;
    explicit Permit(std::shared_ptr<State> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<State> owner_;
  };

  explicit JobPermits(int count);
  // Waits, without a time-out, until a permit is free.
  Permit acquire();
  int available() const;

 private:
  std::shared_ptr<State> state_;
};

// The ids of the jobs this process is working on, so that one id handed out
// again while its task runs is not processed twice.
class ActiveJobs {
  struct State;

 public:
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept = default;
    Hold& operator=(Hold&& other) noexcept;
    ~Hold() { release(); }

   private:
    friend class ActiveJobs;
    Hold(std::shared_ptr<State> owner, std::string id) : owner_(std::move(owner)), id_(std::move(id)) {}
    void release();
    std::shared_ptr<State> owner_;
    std::string id_;
  };

  ActiveJobs();
  // A hold on the id, or none when a task already holds it.
  std::optional<Hold> try_hold(const std::string& id);

 private:
  std::shared_ptr<State> state_;
};

// A job the server handed out: the queue record it becomes and where its
// image is to be fetched (absent address and hash are empty texts).
struct PushJob {
  // The reply's job id, density, copies, paper and printer fields; the
  // server, the device and the image path are the fetcher's to fill in.
  QueueJob record;
  std::string image_url;
  std::string image_hash;

  // The one place the claim-next reply becomes a queue record. Needs a reply
  // that names a job.
  static PushJob from_reply(const ClaimNextResponse& reply);
};

// What every task reads, fixed at start-up.
struct JobEnvironment {
  http::Client client;
  std::string server_base;
  std::string device_id;
  std::string image_base;  // completes relative image addresses
  std::filesystem::path pending;
  Sleeper* sleeper = &Sleeper::real();
};

// What the claim loop moves into a task.
struct JobHandOver {
  JobPermits::Permit permit;
  ActiveJobs::Hold hold;
  JobEnvironment env;
  PushJob job;
};

// Runs the job to its end; the permit and the hold go back when it returns.
void process_push_job(JobHandOver hand_over);

// A claim's message as the refused-claim line shows it: None, or
// Some("...") with quotes, backslashes and control characters escaped.
std::string debug_message(const std::optional<std::string>& message);

}  // namespace lumivista::fetcher
