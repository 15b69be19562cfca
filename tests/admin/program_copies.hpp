// For tests that run the administration service and the display program and
// count the copies of each program that run: the operator's login on a
// program's web administration, the running processes of an image name
// (the tests run in a PID namespace of their own, so these are the test's),
// and the holder of a lock file as it stands.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/child_process.hpp"
#include "support/raw_http.hpp"

namespace lumivista::test {

inline const std::string kJsonHeader = "Content-Type: application/json\r\n";

// The request headers with the operator's token of the web administration
// at `port`; empty when the login is refused.
inline std::string operator_headers(int port, const std::string& pin) {
  auto reply = raw_http(port, "POST", "/api/auth", kJsonHeader, fmt::format(R"({{"pin":"{}"}})", pin));
  if (reply.status != 200) return {};
  return kJsonHeader + "X-Auth-Token: " + nlohmann::json::parse(reply.body)["token"].get<std::string>() + "\r\n";
}

// The processes of that image name that run now, zombies left out.
inline std::vector<pid_t> running_copies(const std::string& image) { return platform::find_processes(image); }

// How often `what` stands in `text` (a line in a program's output, say).
inline size_t times_in(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The pid that holds the lock file at `path`, looked at without mending
// anything there (a program's own look would): none unless a regular file
// with no other name stands there and someone holds it.
inline std::optional<pid_t> lock_holder_as_it_stands(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  const bool asked = ::fcntl(fd, F_GETLK, &fl) == 0;
  ::close(fd);
  if (!asked || fl.l_type == F_UNLCK) return std::nullopt;
  return fl.l_pid;
}

// Kills the process and waits until it is gone whole (reaped by its parent,
// the namespace's first process for a detached one): a process seen ending
// by its image name may still hold its locks for a moment, its threads not
// all ended. False when it is still there after `deadline`.
inline bool end_by_force(pid_t pid, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  ::kill(pid, SIGKILL);
  return eventually([&] { return !std::filesystem::exists(fmt::format("/proc/{}", pid)); }, deadline);
}

// Waits until exactly one copy of the image runs and stays the only one for
// `calm` (longer than any starter at work takes to start another); gives
// it, or none when that does not happen within `deadline`.
inline std::optional<pid_t> the_only_copy(const std::string& image, std::chrono::milliseconds deadline,
                                          std::chrono::milliseconds calm = std::chrono::milliseconds(500)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    auto copies = running_copies(image);
    if (copies.size() == 1) {
      std::this_thread::sleep_for(calm);
      if (running_copies(image) == copies) return copies.front();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return std::nullopt;
}

}  // namespace lumivista::test
