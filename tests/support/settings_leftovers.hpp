// What settings writers killed mid-save leave beside the settings files, for
// the start of a program to clear: lumivista-setpin.exe and the printer
// service's first-start migration are killed inside their saves of
// display_settings.json and printers.json (the kill shim of
// tests/tools/kill_at_step.cpp), a writer gone before it finished config.toml
// left its file under its pid, and a writer still running (this test) has a
// file beside each of the three.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "config/display_settings.hpp"
#include "printer/store.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace lumivista::test {

// The program of `argv` run with the kill shim before its first, second, ...
// change in `folder`, each time afresh, until a run leaves a temporary file
// of `target` with something in it, as a power cut mid-save would. Gives that
// file's name; empty when no run within `max_steps` left one.
inline std::string kill_mid_save(const std::vector<std::string>& argv,
                                 std::vector<std::pair<std::string, std::string>> env, const std::filesystem::path& cwd,
                                 const std::filesystem::path& input, const std::filesystem::path& folder,
                                 std::string_view target, const std::filesystem::path& logs, int max_steps = 40) {
  namespace fs = std::filesystem;
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.insert(env.end(), {{"LD_PRELOAD", (fs::path(LUMIVISTA_BIN_DIR) / "lumivista-kill-at-step.so").string()},
                         {"LUMIVISTA_KILL_FOLDERS", fs::canonical(folder).string()},
                         // A sanitizer's runtime would otherwise refuse a library loaded before it.
                         {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}});
  for (int step = 1; step <= max_steps; ++step) {
    auto run_env = env;
    run_env.emplace_back("LUMIVISTA_KILL_AT_STEP", std::to_string(step));
    ChildProcess writer(argv, run_env, cwd, logs / fmt::format("{}-{}.log", target, step), input);
    if (!writer.wait(std::chrono::seconds(20))) {
      writer.signal(SIGKILL);  // went on past its saves
      writer.wait(std::chrono::seconds(10));
    }
    for (const auto& e : fs::directory_iterator(folder)) {
      auto temp = atomic_file::parse_temp_file_name(e.path().filename().string());
      std::error_code ec;
      if (temp && temp->target == target && temp->writer == writer.pid() && fs::file_size(e.path(), ec) > 0 && !ec) {
        return e.path().filename().string();
      }
    }
  }
  return {};
}

class SettingsLeftovers {
 public:
  // `work` is the working folder of the program to start; it holds
  // config.toml already.
  SettingsLeftovers(std::filesystem::path program_data, std::filesystem::path work)
      : program_data_(std::move(program_data)), work_(std::move(work)) {}

  std::filesystem::path data() const { return program_data_ / "LumiVista"; }

  // Sets the operator PIN `pin` (and a device id), writes a printers.json whose profile still
  // lacks its paper types, and leaves the writers' files beside them.
  void make(std::string_view pin) {
    namespace fs = std::filesystem;
    for (const char* folder : {"pending", "done", "aborted"}) fs::create_directories(data() / folder);
    fs::create_directories(scratch_ / "serial");
    const std::vector<std::pair<std::string, std::string>> env = {{"ProgramData", program_data_.string()},
                                                                  {"LUMIVISTA_SERIAL_DIR", (scratch_ / "serial").string()},
                                                                  {"NO_COLOR", "1"}};
    const std::string setpin = std::string(LUMIVISTA_BIN_DIR) + "/lumivista-setpin.exe";
    write_file(scratch_ / "pin", std::string(pin) + "\n");
    ChildProcess set(std::vector<std::string>{setpin}, env, scratch_.path(), scratch_ / "setpin.log", scratch_ / "pin");
    ASSERT_EQ(set.wait(std::chrono::seconds(30)), 0) << set.output();
    {
      // With its device id, which a program's start would otherwise make and save.
      ScopedEnv here("ProgramData", program_data_.c_str());
      ASSERT_TRUE(DisplaySettings::update([](DisplaySettings& s) { s.device_id = "win-kiosk-00000001"; }));
    }
    // Another PIN, whose save is cut: the file keeps the first.
    write_file(scratch_ / "other-pin", "97531\n");
    dead_.push_back(data() / kill_mid_save({setpin}, env, scratch_.path(), scratch_ / "other-pin", data(),
                                           "display_settings.json", scratch_.path()));

    auto profile = PrinterProfile::create("receipt", "영수증", PrinterModel::GenericEscPos,
                                          Connection{Connection::Serial{"COM1", 115200, 8, Parity::None, 1, FlowControl::None}});
    profile.builtin = true;
    ASSERT_TRUE((PrinterStore{data() / "printers.json", {{profile}}}.save()));
    dead_.push_back(data() / kill_mid_save({std::string(LUMIVISTA_BIN_DIR) + "/lumivista-printer.exe"}, env,
                                           scratch_.path(), "/dev/null", data(), "printers.json", scratch_.path()));

    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    dead_.push_back(work_ / fmt::format(".config.toml.{}-0.tmp", gone));
    write_file(dead_.back(), read_file(work_ / "config.toml"));
    for (const auto& d : dead_) ASSERT_TRUE(d.has_filename()) << "a writer killed mid-save left nothing in " << d;

    for (const fs::path& target : {data() / "display_settings.json", data() / "printers.json", work_ / "config.toml"}) {
      running_.push_back(target.parent_path() / fmt::format(".{}.{}-0.tmp", target.filename().string(), ::getpid()));
      write_file(running_.back(), "being written");
      settings_[target] = read_file(target);
    }
  }

  // After the program's start: no dead writer's file left, the running
  // writer's kept, the settings as they were.
  void expect_cleared() const {
    for (const auto& d : dead_) EXPECT_FALSE(std::filesystem::exists(d)) << d;
    // Nor any other a writer killed earlier in its save left (an empty one).
    for (const auto& [file, bytes] : settings_) {
      for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) {
        auto temp = atomic_file::parse_temp_file_name(e.path().filename().string());
        if (temp && temp->target == file.filename()) {
          EXPECT_EQ(temp->writer, ::getpid()) << e.path();
        }
      }
    }
    for (const auto& r : running_) EXPECT_TRUE(std::filesystem::exists(r)) << r;
    for (const auto& [file, bytes] : settings_) EXPECT_EQ(read_file(file), bytes) << file;
  }

 private:
  std::filesystem::path program_data_, work_;
  TempDir scratch_{"lv-writers"};
  std::vector<std::filesystem::path> dead_, running_;
  std::map<std::filesystem::path, std::string> settings_;
};

}  // namespace lumivista::test
