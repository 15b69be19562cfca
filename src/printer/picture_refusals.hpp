// What the print workers of one service know of the jobs whose picture their
// printer can never print (at its width). Several workers may accept one job:
// one that cannot print it leaves it to the others that accept its paper type
// and does not take it again, and the last of them to refuse it files it.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumivista {

// Whether a worker with these accepted paper types (none: every one) takes
// a job of `paper_type` ("default" for a job that names none).
bool accepts_paper_type(const std::optional<std::vector<std::string>>& accepted, std::string_view paper_type);

class PictureRefusals {
 public:
  // A job file: its unclaimed name and when its producer wrote it (renames
  // keep that time), so a new job under an old name is a new job.
  struct Job {
    std::string name;
    std::chrono::system_clock::time_point written;
  };

  // The accepted paper types of each worker of the service, by its number.
  explicit PictureRefusals(std::vector<std::optional<std::vector<std::string>>> accepted);

  // Records that worker `worker` cannot print the job; true when every
  // worker that accepts `paper_type` has now refused it, which leaves the
  // job to the caller to file. Records of jobs that pending's clean-up has
  // removed by `now` are dropped on the way.
  bool refuse(const Job& job, size_t worker, std::string_view paper_type, std::chrono::system_clock::time_point now);
  bool refused(const Job& job, size_t worker) const;
  // The job left the queue: nothing is kept of it.
  void forget(const std::string& name);
  bool empty() const;

 private:
  struct Refusal {
    std::chrono::system_clock::time_point written;
    std::vector<bool> by;  // by worker number
  };

  std::vector<std::optional<std::vector<std::string>>> accepted_;
  mutable std::mutex mutex_;
  std::map<std::string, Refusal, std::less<>> jobs_;
};

}  // namespace lumivista
