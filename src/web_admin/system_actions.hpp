// What the operator's system actions act on: the pause marker the launcher
// shares, the display program a pause ends, the end of this program, the
// machine's power commands and the program restart. The routes use the
// defaults; tests point them at stub programs and a recorder.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/program_names.hpp"
#include "platform/process.hpp"

namespace lumivista::web_admin {

// How long the restart helper waits between the end and the new start:
// 3 s, or LUMIVISTA_RESTART_PAUSE_MS (whole milliseconds) where tests
// shorten it.
std::chrono::milliseconds default_restart_pause();

struct SystemActions {
  // The display program a pause ends, by image name, this user's only.
  std::string display_image{program::kDisplay};
  // The printer service the program restart ends first.
  std::string printer_image{program::kPrinter};
  std::chrono::milliseconds display_end_delay{1000};
  std::chrono::milliseconds exit_delay{1000};
  std::chrono::milliseconds power_delay{1000};
  std::chrono::milliseconds restart_delay{300};
  // How long the restart helper waits between the end and the new start.
  std::chrono::milliseconds restart_pause = default_restart_pause();
  // The process the restart ends and the program it starts again: this
  // process and its executable when none is given.
  std::optional<pid_t> restart_pid;
  std::optional<std::filesystem::path> restart_executable;
  // The helper program; lumivista-restarter.exe beside our executable when
  // none is given.
  std::optional<std::filesystem::path> restarter;
  // Ends the program (end_program when none is given).
  std::function<void(int)> exit_program;
  // The display program's own end: makes its main thread return from the
  // kiosk window or the web-view watchdog. A pause ends the program that
  // answers too; the administration service has none.
  std::function<void()> quit_self;
  // How long the program may take to end after quit_self before it ends
  // itself by force.
  std::chrono::milliseconds quit_grace{2000};
};

// The path of "launcher.pause": beside the running executable, or in the
// working folder when that folder cannot be known.
std::filesystem::path web_admin_pause_marker_path();

// A pause's end of the display: on a thread of its own, waits
// display_end_delay, ends this user's other programs of display_image by
// force, then calls quit_self when there is one; a program still running
// quit_grace after that ends itself by force (exit_program with 1, the code
// of a forced end). Nothing is logged or reported.
void kill_display_after_delay(const SystemActions& actions);

// The program restart: after restart_delay, the helper is started detached
// with an argument vector (pid, executable, printer image, pause in ms). It
// ends the printer service and the process, waits the pause and starts the
// executable again without arguments unless a program of that image name is
// running again by then (under the launcher's watchdog it restarts it).
void restart_via_helper_task(const SystemActions& actions);

}  // namespace lumivista::web_admin
