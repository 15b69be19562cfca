// Styled portraits: the background job that has one kiosk capture styled by
// the style service, drives its ticket to done or failed, prints the result
// on each paper type and reports the session to the central server; the
// download-and-queue step it shares with the reprint; and the runner that
// keeps at most a few jobs going at once, the rest waiting their turn.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/http_client.hpp"
#include "common/url.hpp"
#include "web_admin/kiosk_queue.hpp"

namespace lumivista::web_admin {

struct Peers;

struct StyleJobOptions {
  const Clock* clock = &Clock::system();
  // None: the runner's own sleeper, which a stopping runner cuts short.
  Sleeper* sleeper = nullptr;
  std::chrono::milliseconds poll_interval{2'000};
  // Polling ends once this much has passed since the generate request.
  std::chrono::seconds poll_limit{240};
  http::Millis download_timeout{30'000};
  // The configuration that holds the store code ([push_print] location).
  std::filesystem::path config_path = "config.toml";
  // Jobs running at once; later ones wait with their tickets "waiting".
  size_t max_running = 4;
  // A read of the settings, the key or the configuration that fails for the
  // moment is made this many times in all, this far apart, before the job
  // fails on it.
  size_t read_attempts = 4;
  std::chrono::milliseconds read_retry_interval{1'000};
};

// One capture and one style, moved into the job.
struct StyleJob {
  uint32_t ticket = 0;
  std::string session_id;
  std::string photo;
  std::string style_id;
  std::string style_name;
  std::string album_id;  // empty: none
  std::optional<std::string> print_types;
  std::optional<std::string> prompt_vars;
};

// Runs one job to its end. `stopping` tells a job to give up between status
// requests (the program is ending and the ticket goes with the queue).
void run_style_print_job(StyleJob job, KioskQueue& queue, Peers& peers, const StyleJobOptions& options,
                         Sleeper& sleeper, const std::function<bool()>& stopping = {});

// The centre square of the photo scaled to 1024 x 1024 (Lanczos-3), as a
// JPEG of quality 75.
Result<std::string> prepare_capture_photo_task(std::string_view photo);

// The paper types of a comma-separated list: pieces trimmed, empty ones dropped.
std::vector<std::string> split_paper_types(std::string_view list);

// An address as it may be logged: scheme, host (and port) and path, never the
// query, the fragment or user information, which may carry tokens.
std::string loggable_url(std::string_view address);

// What the result download may fetch.
struct ResultFetch {
  http::Millis timeout{30'000};
  std::optional<uint64_t> max_bytes{};  // none: the client's cap
  // None: every http(s) address. Also asked for each redirect's target,
  // with the address parsed and as it is fetched.
  std::function<bool(const url::Url&, std::string_view)> allowed{};
};

// The rule the result download's client asks for every redirect, on top of
// the client's own (never from https to http): the target must pass
// `allowed`, given as an address and as text; without `allowed` every
// target the client permits.
http::RedirectRule result_redirect_rule(std::function<bool(const url::Url&, std::string_view)> allowed);

// What became of a result's prints: the jobs queued and, when there is none,
// why (the failure as it was logged).
struct QueuedPrints {
  size_t queued = 0;
  std::string error;
};

// Downloads the picture (on a client of its own with the settings of
// `client`, following at most 10 redirects) and queues it once per paper
// type of the list, tagged "auto-<ticket>-<paper type with '/' as '-'>".
// Every failure is logged; a reply that is not 2xx or not a decodable image
// queues nothing, and an address (or redirect) that `fetch.allowed` refuses
// is not fetched.
QueuedPrints queue_result_prints(const http::Client& client, uint32_t ticket, std::string_view address,
                                 std::string_view paper_types, const ResultFetch& fetch = {});

// Starts style jobs on threads of its own, at most `max_running` at a time
// in the order they came. Destruction cuts waits short, drops the jobs that
// have not started and waits for the running ones.
class StyleJobs {
 public:
  StyleJobs(std::shared_ptr<KioskQueue> queue, std::shared_ptr<Peers> peers, StyleJobOptions options = {});
  ~StyleJobs();
  StyleJobs(const StyleJobs&) = delete;
  StyleJobs& operator=(const StyleJobs&) = delete;

  void start(StyleJob job);
  // Jobs started and not yet ended (running or waiting their turn).
  size_t unfinished() const;
  // Waits until every started job has ended; false on time-out.
  bool wait_idle(std::chrono::milliseconds timeout) const;

 private:
  class StopSleeper : public Sleeper {
   public:
    explicit StopSleeper(StyleJobs& owner) : owner_(owner) {}
    void sleep_for(std::chrono::milliseconds d) override;

   private:
    StyleJobs& owner_;
  };

  void work();

  std::shared_ptr<KioskQueue> queue_;
  std::shared_ptr<Peers> peers_;
  StyleJobOptions options_;
  StopSleeper own_sleeper_{*this};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<StyleJob> waiting_;
  size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace lumivista::web_admin
