// A launcher folder for run-mode tests: stand-in programs copied under the
// names the launcher starts, the log read back without its time stamps, and
// a sleeper that ends the never-ending run mode by throwing.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "launcher/run_mode.hpp"
#include "support/temp_dir.hpp"

namespace lumivista::launcher::test {

namespace fs = std::filesystem;

struct Stopped {};

// Sleeps for real (the tests inject short timings) until told to stop; every
// sleep after that throws, which unwinds the run mode.
class StoppableSleeper : public Sleeper {
 public:
  void sleep_for(std::chrono::milliseconds d) override {
    std::unique_lock l(m_);
    cv_.wait_for(l, d, [&] { return stopped_; });
    if (stopped_) throw Stopped{};
  }
  void stop() {
    {
      std::lock_guard l(m_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// Records every sleep and runs `on_sleep` (which may throw Stopped) after it.
class ScriptedSleeper : public Sleeper {
 public:
  std::function<void(std::chrono::milliseconds, size_t)> on_sleep;
  std::vector<std::chrono::milliseconds> sleeps;
  void sleep_for(std::chrono::milliseconds d) override {
    sleeps.push_back(d);
    if (on_sleep) on_sleep(d, sleeps.size());
  }
};

class LauncherFolder {
 public:
  LauncherFolder() { fs::create_directories(dir()); }

  const fs::path& dir() const { return dir_; }
  fs::path log() const { return dir_ / "launcher.log"; }
  fs::path store() const { return tmp_ / "winlogon"; }
  fs::path marker() const { return dir_ / "launcher.pause"; }

  // A stand-in program named `name` that runs `run_ms` and exits with `code`.
  fs::path add_program(const std::string& name, long run_ms, int code) {
    fs::path p = dir_ / name;
    if (!fs::exists(p)) fs::copy_file(fs::path(LUMIVISTA_BIN_DIR) / "lumivista-test-stub", p);
    set_behaviour(name, run_ms, code);
    return p;
  }
  void set_behaviour(const std::string& name, long run_ms, int code) {
    lumivista::test::write_file(dir_ / (name + ".stub"), std::to_string(run_ms) + " " + std::to_string(code));
  }
  // The arguments of each start of the program, one line per start.
  std::vector<std::string> starts(const std::string& name) const {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(dir_ / (name + ".calls"), ec)) return out;
    std::istringstream in(lumivista::test::read_file(dir_ / (name + ".calls")));
    for (std::string line; std::getline(in, line);) {
      auto sp = line.find(' ');
      out.push_back(sp == std::string::npos ? "" : line.substr(sp + 1));
    }
    return out;
  }

  // The log's messages, without the "[seconds] " before them.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(log(), ec)) return out;
    std::istringstream in(lumivista::test::read_file(log()));
    for (std::string line; std::getline(in, line);) {
      auto close = line.find("] ");
      out.push_back(close == std::string::npos ? line : line.substr(close + 2));
    }
    return out;
  }

  RunModeOptions options(Sleeper& sleeper, std::ostream& echo) const {
    RunModeOptions o;
    o.launcher_dir = dir_;
    o.winlogon_store = store();
    o.sleeper = &sleeper;
    o.echo = &echo;
    o.shift_down = [] { return false; };
    return o;
  }

 private:
  lumivista::test::TempDir tmp_{"lv-launcher-run"};
  fs::path dir_ = tmp_ / "app";
};

// The message with "PID=<digits>" turned into "PID=*", for comparing sequences.
inline std::string without_pid(std::string m) {
  for (size_t at = m.find("PID="); at != std::string::npos; at = m.find("PID=", at + 4)) {
    size_t end = at + 4;
    while (end < m.size() && std::isdigit(static_cast<unsigned char>(m[end]))) ++end;
    m.replace(at + 4, end - at - 4, "*");
  }
  return m;
}

using Messages = std::vector<std::string>;

// The first `at_most` messages of a run, each without its pid.
inline Messages messages_without_pid(const LauncherFolder& f, size_t at_most = SIZE_MAX) {
  Messages got;
  for (const auto& m : f.messages()) {
    if (got.size() == at_most) break;
    got.push_back(without_pid(m));
  }
  return got;
}

}  // namespace lumivista::launcher::test
