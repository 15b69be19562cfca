// The sibling programs the web administration can start, probe and end (the
// printer service "printer" and the push-print fetcher "fetcher"), the list
// that holds them behind one mutex, and the blocking bodies of the process
// routes and of the printer-service restart after a printer change.
//
// The administration service fills the list; the display program leaves it
// empty, since it starts its siblings detached and keeps no handle on them.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/program_names.hpp"
#include "platform/process.hpp"

namespace lumivista::web_admin {

// How long a sibling asked to end (SIGTERM) may take before it is killed.
inline constexpr std::chrono::milliseconds kStopWaitLimit{program::kPrinterStopWait};
// How long a killed child is waited for: one stuck kill must not hold the
// caller for ever.
inline constexpr std::chrono::milliseconds kTerminateWaitLimit{std::chrono::seconds(5)};

// "exit code: 1", "exit code: 0xc0000005" (bit 31 set), or for a child a
// signal ended "signal: 9".
std::string exit_code_text(uint32_t code);
std::string exit_status_text(const platform::ExitStatus& status);

// One sibling program; its executable is folder/lumivista-<name>.exe. Every
// operation runs while the caller holds the list's mutex.
class WatchedProcess {
 public:
  WatchedProcess(std::filesystem::path folder, std::string name);

  const std::filesystem::path& folder() const { return folder_; }
  const std::string& name() const { return name_; }
  std::filesystem::path executable() const;
  // The child's pid while one is held.
  std::optional<pid_t> pid() const;

  // Starts the executable in its folder; a child held before is let go (it
  // keeps running). Every outcome is logged.
  void start();
  // True while the child lives; a child seen ended is logged once and forgotten.
  bool is_running();
  // Hands the child over, to be ended by end_child once the list's mutex is
  // let go: nobody waits on the list while a sibling finishes its work.
  std::unique_ptr<platform::Child> take_child() { return std::move(child_); }
  // start() unless is_running().
  void ensure_running();

 private:
  std::filesystem::path folder_;
  std::string name_;
  std::unique_ptr<platform::Child> child_;
};

struct WatchedProcessList {
  std::mutex mutex;
  std::vector<WatchedProcess> items;
  // How long an entry asked to end may take (kStopWaitLimit), and the pauses
  // of restart_printer_service_task before the end and before the new start;
  // tests shorten them.
  std::chrono::milliseconds stop_wait = kStopWaitLimit;
  std::chrono::milliseconds restart_before{300};
  std::chrono::milliseconds restart_after{600};
};
using WatchedProcesses = std::shared_ptr<WatchedProcessList>;

// Asks the child to end (SIGTERM) and waits for its end, at most `stop_wait`;
// one still running then is killed and waited for at most
// kTerminateWaitLimit. "[Watchdog] <name> 강제 종료" is logged in every case;
// nothing happens without a child.
void end_child(std::string_view name, std::unique_ptr<platform::Child> child, std::chrono::milliseconds stop_wait);

// The names the process routes accept.
bool is_watched_process_name(std::string_view name);

// (name, running) of every entry, in list order.
std::vector<std::pair<std::string, bool>> list_watched_processes_task(const WatchedProcesses& processes);
// Ends the first entry of that name (its child taken under the list's mutex,
// ended outside it), or ends it and starts it again unless it runs again by
// then (the watchdog may have started it meanwhile); nothing without one.
void stop_watched_process_task(const WatchedProcesses& processes, std::string_view name);
void restart_watched_process_task(const WatchedProcesses& processes, std::string_view name);
// Ends every entry, in list order, each one waited for before the next.
void stop_all_watched_processes(const WatchedProcesses& processes);

// After a printer change: 300 ms, end the printer service, 600 ms, start it
// again. With a "printer" entry that is the entry's end and ensure_running.
// Without one (the display program), this user's running
// lumivista-printer.exe is asked to end by image name, waited for as
// end_child waits, and started again, detached,
// from `program_folder` (our executable's folder when empty), unless a
// printer service or an administration service of this user runs by then:
// under the administration service its supervision restarts it, and two
// printer services must never share the queue. Blocks for the whole run.
struct PrinterServiceImages {
  std::string_view printer = program::kPrinter;
  std::string_view admin = program::kAdmin;
};
void restart_printer_service_task(const WatchedProcesses& processes,
                                  const std::filesystem::path& program_folder = {},
                                  const PrinterServiceImages& images = {});

}  // namespace lumivista::web_admin
