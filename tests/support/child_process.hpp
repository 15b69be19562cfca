// A program under test started as a child: argument vector, extra
// environment, working folder, output captured to a file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumivista::test {

class ChildProcess {
 public:
  // `input` is the child's standard input.
  ChildProcess(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env,
               std::filesystem::path cwd, std::filesystem::path output,
               const std::filesystem::path& input = "/dev/null");
  ~ChildProcess();  // kills and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // Waits for the end; the exit code, or 128+signal; none on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Everything the child wrote so far (standard output and error).
  std::string output() const;
  // Polls the output until it contains `text`.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::filesystem::path output_;
};

// The parent of a running process (from /proc/<pid>/stat); 0 when unknown.
pid_t parent_of(pid_t pid);

// Polls `predicate` every 10 ms until it holds or the time runs out.
template <class F>
bool eventually(F predicate, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    struct timespec ts{0, 10'000'000};
    nanosleep(&ts, nullptr);
  }
  return predicate();
}

}  // namespace lumivista::test
