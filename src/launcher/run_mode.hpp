// Run mode: the kiosk's shell. It keeps launcher.log, gives the operator a
// moment to hold Shift for the Explorer desktop, runs the updater once, and
// then keeps the display program running for ever, starting nothing while
// the pause marker exists.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"

namespace lumivista::launcher {

using std::chrono::milliseconds;

// A log larger than this is emptied before the next line.
inline constexpr uintmax_t kLogSizeLimit = 1u << 20;

struct RunTimings {
  int shift_checks = 10;
  milliseconds shift_pause{300};
  milliseconds restart_delay{5000};
  milliseconds pause_recheck{10000};
  milliseconds idle_step{60000};
  // How often a display program someone else started is looked at, while
  // the launcher waits for its end.
  milliseconds holder_recheck{1000};
  // How often the display's lock path is looked at again while it cannot
  // serve, so the display starts soon once someone mends it.
  milliseconds lock_path_recheck{1000};
  // The updater is ended when it has not finished in this time; it bounds
  // itself well inside it, and its next start finishes what a cut left.
  milliseconds updater_deadline{300000};
};

struct RunModeOptions {
  std::filesystem::path launcher_dir;
  bool no_backend = false;
  std::optional<std::string> display_path;
  std::filesystem::path winlogon_store;
  RunTimings timings;
  Clock* clock = &Clock::system();
  Sleeper* sleeper = &Sleeper::real();
  std::function<bool()> shift_down;
  std::ostream* echo = nullptr;  // standard error when none
};

// "[<unix seconds>] <message>\n"; seconds before 1970 count as 0.
std::string log_line_text(std::chrono::system_clock::time_point now, std::string_view message);

// Appends one line to the log (first emptying a log over the size limit),
// then writes it to `echo`. A log that cannot be written is passed over.
void log_line(const std::filesystem::path& log_path, std::string_view message, const Clock& clock,
              std::ostream& echo);

// "exit code: 3"; codes with bit 31 set as "exit code: 0xc0000005".
std::string exit_code_text(uint32_t code);

// Never returns (a sleeper may end it by throwing, as the tests' do).
[[noreturn]] void run_mode(const RunModeOptions& options);

}  // namespace lumivista::launcher
