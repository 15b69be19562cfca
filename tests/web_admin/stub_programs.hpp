// Stub sibling programs in a temporary bin folder: each start records its pid
// in "<program>.starts" and then stays up, ignoring SIGTERM, under the image
// name of its file (bash's exec -a), until it is killed; with a
// "<program>.exit" file beside it, it ends at once with that exit code.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace lumivista::web_admin::test {

class StubBin {
 public:
  static constexpr const char* kScript = R"SH(#!/bin/bash
trap '' TERM
echo $$ >> "$0.starts"
if [ -f "$0.exit" ]; then exit "$(cat "$0.exit")"; fi
exec -a "$0" sleep 300
)SH";

  StubBin() = default;
  ~StubBin() {
    // Ends what the tests started here and left running, by pid, and only
    // while that pid still runs one of these stubs.
    for (const auto& name : names_) {
      for (pid_t pid : starts(name)) {
        if (runs_stub(pid, name) || runs_script(pid, name)) ::kill(pid, SIGKILL);
      }
    }
  }
  StubBin(const StubBin&) = delete;
  StubBin& operator=(const StubBin&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(std::string_view name) const { return dir_ / name; }

  void add(const std::string& name) {
    lumivista::test::write_file(dir_ / name, kScript);
    ::chmod((dir_ / name).c_str(), 0755);
    names_.push_back(name);
  }
  void exit_with(const std::string& name, int code) {
    lumivista::test::write_file(dir_ / (name + ".exit"), std::to_string(code));
  }

  // Pids of every start, oldest first.
  std::vector<pid_t> starts(const std::string& name) const {
    std::vector<pid_t> out;
    std::istringstream in(lumivista::test::read_file(dir_ / (name + ".starts")));
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(static_cast<pid_t>(std::stol(line)));
    }
    return out;
  }
  bool wait_for_starts(const std::string& name, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return lumivista::test::eventually([&] { return starts(name).size() >= n; }, timeout);
  }

  // Whether pid still runs this stub (its argv[0] is the stub's path).
  bool runs_stub(pid_t pid, const std::string& name) const {
    std::string cmdline = lumivista::test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    if (argv0 != (dir_ / name).string()) return false;
    // A zombie of ours still shows its command line until it is reaped.
    std::string stat = lumivista::test::read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }
  // Whether pid is still the shell reading the stub, before its exec.
  bool runs_script(pid_t pid, const std::string& name) const {
    std::string cmdline = lumivista::test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    return cmdline.find('\0' + (dir_ / name).string() + '\0') != std::string::npos;
  }
  bool wait_until_gone(pid_t pid, const std::string& name,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return lumivista::test::eventually([&] { return !runs_stub(pid, name); }, timeout);
  }

 private:
  lumivista::test::TempDir dir_{"lv-stub-bin"};
  std::vector<std::string> names_;
};

}  // namespace lumivista::web_admin::test
