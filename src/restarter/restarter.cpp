#include "restarter/restarter.hpp"

#include <charconv>
#include <chrono>
#include <filesystem>
#include <thread>

#include "common/pause_marker.hpp"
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
  // The program that asked has been restarted since: one runs, as asked.
  if (auto holder = start.holder(); holder && *holder != pid) return 0;
  {
    // The printer service finishes the picture it is sending first; nothing
    // starts it again until the program that asked has ended.
    auto printer = platform::ProgramStart::take(args[2]);
    (void)printer.end_holder(program::kPrinterStopWait, kKillWait);
    // Only while the program that asked still holds its lock, looked at
    // again now: the printer's end may have taken minutes, and a pid freed
    // meanwhile may belong to someone else.
    if (start.signal_holder(pid, platform::HolderSignal::Kill)) {
      (void)platform::wait_until_program_lock_free(image, pid, kKillWait);
    }
  }

  std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  // The display program stays paused while the launcher's marker is there,
  // as the launcher would keep it; the start lock is held, so the look and
  // the start are one step for every other starter.
  if (image == program::kDisplay && pause_marker_exists(pause_marker_beside(executable))) return 0;
  // Unless a copy runs again by then (under the launcher's watchdog, say).
  auto started = start.start_unless_running([&] { return platform::spawn_detached(platform::Command(executable.string())); });
  return started.kind == platform::ProgramStart::Outcome::Kind::CannotRun ? 1 : 0;
}

}  // namespace lumivista::restarter
