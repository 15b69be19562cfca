// Stub sibling programs in a temporary bin folder: the test stub program
// copied under each name. Every start records its pid in "<program>.calls";
// by default it then stays up for ten minutes, until it is asked to end
// (SIGTERM) or killed; ignore_term() and slow_term() make later starts
// outlive SIGTERM or take a second over it, and exit_with() makes them end
// at once with an exit code. A stub holds its program's lock unless added
// without one.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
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
  StubBin() = default;
  ~StubBin() { end_all(); }
  // Ends what the tests started here and left running, by pid, and only
  // while that pid still runs one of these stubs; waits for each end.
  void end_all() const {
    for (const auto& name : names_) {
      for (pid_t pid : starts(name)) {
        if (runs_stub(pid, name)) {
          ::kill(pid, SIGKILL);
          wait_until_gone(pid, name);
        }
      }
    }
  }
  StubBin(const StubBin&) = delete;
  StubBin& operator=(const StubBin&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(std::string_view name) const { return dir_ / name; }

  void add(const std::string& name) {
    std::filesystem::copy_file(std::filesystem::path(LUMIVISTA_BIN_DIR) / "lumivista-test-stub", dir_ / name);
    lumivista::test::write_file(dir_ / (name + ".stub"), "600000 0");
    names_.push_back(name);
  }
  // A stub that holds no program lock, as the web view: every start runs,
  // beside any other copy.
  void add_without_lock(const std::string& name) {
    add(name);
    lockless_.push_back(name);
    behave(name, "600000 0");
  }
  void ignore_term(const std::string& name) { behave(name, "600000 0 ignore-term"); }
  // Later starts end one second after SIGTERM, as a service finishing its work.
  void slow_term(const std::string& name) { behave(name, "600000 0 slow-term"); }
  void exit_with(const std::string& name, int code) { behave(name, "0 " + std::to_string(code)); }
  // Later starts stay up again, as after add().
  void stay_up(const std::string& name) { behave(name, "600000 0"); }

  // Pids of every start, oldest first.
  std::vector<pid_t> starts(const std::string& name) const {
    std::vector<pid_t> out;
    std::istringstream in(lumivista::test::read_file(dir_ / (name + ".calls")));
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(static_cast<pid_t>(std::stol(line)));
    }
    return out;
  }
  bool wait_for_starts(const std::string& name, size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return lumivista::test::eventually([&] { return starts(name).size() >= n; }, timeout);
  }

  // Whether pid still runs this stub (its argv[0] is the stub's path) and
  // has not ended (a zombie of ours shows its command line until reaped).
  bool runs_stub(pid_t pid, const std::string& name) const {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string cmdline = lumivista::test::read_file(proc + "/cmdline");
    if (cmdline.substr(0, cmdline.find('\0')) != (dir_ / name).string()) return false;
    std::string stat = lumivista::test::read_file(proc + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }
  // Gone: for a child of this process, ended and ready to be reaped (an
  // exiting process loses its command line before its parent can reap it,
  // so the command line alone would say "gone" too soon); for any other
  // process, no longer running the stub.
  bool wait_until_gone(pid_t pid, const std::string& name,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return lumivista::test::eventually([&] {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
        return info.si_pid == pid;
      }
      return !runs_stub(pid, name);
    }, timeout);
  }

 private:
  void behave(const std::string& name, std::string words) const {
    if (std::find(lockless_.begin(), lockless_.end(), name) != lockless_.end()) words += " no-lock";
    lumivista::test::write_file(dir_ / (name + ".stub"), words);
  }

  lumivista::test::TempDir dir_{"lv-stub-bin"};
  std::vector<std::string> names_;
  std::vector<std::string> lockless_;
};

}  // namespace lumivista::web_admin::test
