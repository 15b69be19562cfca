// Stands in for the machine's restart and shutdown: a small program that
// writes the arguments it was started with into a file, installed as
// LUMIVISTA_POWER_COMMAND for the life of the object.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace lumivista::test {

class PowerRecorder {
 public:
  PowerRecorder();
  PowerRecorder(const PowerRecorder&) = delete;
  PowerRecorder& operator=(const PowerRecorder&) = delete;

  const std::filesystem::path& program() const { return program_; }
  // The arguments of the first call, one per entry, once the recorder has
  // written them; none when no call arrives within `timeout`.
  std::optional<std::vector<std::string>> wait_for_call(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool called() const;

 private:
  TempDir dir_{"lv-power"};
  std::filesystem::path program_;
  std::filesystem::path calls_;
  std::optional<ScopedEnv> env_;
};

}  // namespace lumivista::test
