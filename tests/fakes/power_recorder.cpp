/*
 * Writes a shell script into a temporary directory and points LUMIVISTA_POWER_COMMAND at it, so a
 * program started through that variable leaves its arguments in a file. The file's existence is
 * the signal that called tests and wait_for_call polls for.
 */
#include "fakes/power_recorder.hpp"

#include <sys/stat.h>

#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace lumivista::test {

namespace fs = std::filesystem;

PowerRecorder::PowerRecorder() {
  program_ = dir_.path() / "power-recorder";
  calls_ = dir_.path() / "calls";
  // Written to a temporary name and renamed, so a reader never sees half a call.
  write_file(program_, fmt::format("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '{0}.tmp'\n"
                                   "mv '{0}.tmp' '{0}'\n",
                                   calls_.string()));
  ::chmod(program_.c_str(), 0755);
  env_.emplace("LUMIVISTA_POWER_COMMAND", program_.c_str());
}

bool PowerRecorder::called() const {
  std::error_code ec;
  return fs::exists(calls_, ec);
}

std::optional<std::vector<std::string>> PowerRecorder::wait_for_call(std::chrono::milliseconds timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!called()) {
    // Tested only after called() has said no, so a zero timeout still finds a call already made.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::string> args;
  std::istringstream in(read_file(calls_));
  // A call without arguments gives an empty vector, distinct from the nullopt of a timeout.
  for (std::string line; std::getline(in, line);) args.push_back(line);
  return args;
}

}  // namespace lumivista::test
