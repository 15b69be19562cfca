#include "restarter/restarter.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <thread>

#include "common/program_names.hpp"
#include "platform/process.hpp"
#include "platform/program_lock.hpp"

namespace lumivista::restarter {

namespace {

// How long a killed program may take to let go of its lock.
constexpr std::chrono::milliseconds kKillWait{std::chrono::seconds(5)};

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

  // One restart of a program at a time, and no other start of it meanwhile:
  // the next helper (a second tap) finds the copy this one started.
  auto start = platform::ProgramStart::take(image);
  const auto holder = start.holder();
  // The program that asked has been restarted since: one runs, as asked.
  if (holder && *holder != pid) return 0;
  {
    // The printer service finishes the picture it is sending first; nothing
    // starts it again until the program that asked has ended.
    auto printer = platform::ProgramStart::take(args[2]);
    (void)printer.end_holder(program::kPrinterStopWait, kKillWait);
    // By its id, and only while that id is still the program asking (the
    // holder of its lock, or for a copy without one its image): a pid reused
    // meanwhile belongs to someone else.
    auto same = platform::find_own_processes(image);
    if (holder || std::find(same.begin(), same.end(), pid) != same.end()) {
      platform::kill_process(pid);
      (void)platform::wait_until_program_lock_free(image, pid, kKillWait);
    }
  }

  std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  // Unless a copy runs again by then (under the launcher's watchdog, say).
  (void)start.start_unless_running([&] { return platform::spawn_detached(platform::Command(executable.string())); });
  return 0;
}

}  // namespace lumivista::restarter
