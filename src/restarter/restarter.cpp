#include "restarter/restarter.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <thread>

#include "common/program_names.hpp"
#include "platform/process.hpp"

namespace lumivista::restarter {

namespace {

template <class T>
bool parse_number(const std::string& text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

int restarter_main(std::span<const std::string> args) {
  if (args.size() != 4) return 2;
  pid_t pid = 0;
  uint32_t pause_ms = 0;
  if (!parse_number(args[0], pid) || pid <= 0 || !parse_number(args[3], pause_ms)) return 2;
  const std::filesystem::path executable = args[1];
  const std::string image = executable.filename().string();
  if (image.empty() || args[2].empty()) return 2;

  // The printer service finishes the picture it is sending first.
  (void)platform::stop_by_image_name(args[2], program::kPrinterStopWait);
  // By its id, and only while that id is still the program asking: a pid
  // reused meanwhile belongs to someone else.
  auto same = platform::find_own_processes(image);
  if (std::find(same.begin(), same.end(), pid) != same.end()) platform::kill_process(pid);

  std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  if (!platform::find_own_processes(image).empty()) return 0;
  (void)platform::spawn_detached(platform::Command(executable.string()));
  return 0;
}

}  // namespace lumivista::restarter
