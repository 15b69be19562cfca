// The sibling programs the web administration can start, probe and end (the
// printer service "printer" and the push-print fetcher "fetcher"), the list
// that holds them behind one mutex, and the blocking bodies of the process
// routes and of the printer-service restart after a printer change.
//
// The administration service fills the list; the display program leaves it
// empty, since it starts its siblings detached and keeps no handle on them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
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

// One sibling program; its executable is folder/lumivista-<name>.exe, and
// its image name names its lock (platform/program_lock). Every operation
// runs while the caller holds the list's mutex; a start also under the
// program's start lock.
class WatchedProcess {
 public:
  WatchedProcess(std::filesystem::path folder, std::string name);

  const std::filesystem::path& folder() const { return folder_; }
  const std::string& name() const { return name_; }
  std::filesystem::path executable() const;
  std::string image() const { return executable().filename().string(); }
  // The child's pid while one is held.
  std::optional<pid_t> pid() const;

  // Starts the executable in its folder and waits (a few seconds at most)
  // until the new copy holds its lock; a child held before is let go (it
  // keeps running). Every outcome is logged; nothing is started where the
  // program's lock path cannot serve (said once while that lasts).
  void start();
  // Why the last start was refused, while that lasts; empty otherwise.
  const std::string& refused() const { return refused_; }
  // True while a copy holds the program's lock, whoever started it, or our
  // child lives (before it holds the lock, or on its way out); a child seen
  // ended is logged once and forgotten. An error when no child of ours lives
  // and the lock could not be looked at: nothing is known of a copy then.
  Result<bool> running();
  // running(), a look that failed taken as none running: for the starts,
  // which then start nothing, since the lock path cannot be made ready
  // on the same failure either.
  bool is_running() { return running().value_or(false); }
  // Hands the child over, to be ended once the list's mutex is let go:
  // nobody waits on the list while a sibling finishes its work.
  std::unique_ptr<platform::Child> take_child() { return std::move(child_); }
  // start() unless is_running().
  void ensure_running();

 private:
  bool child_alive();

  std::filesystem::path folder_;
  std::string name_;
  std::unique_ptr<platform::Child> child_;
  std::string refused_;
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

  // What may still start a sibling, under the mutex. Supervising: all.
  // Stopping (the program was asked to end, SIGTERM): the watchdog starts
  // nothing more, restarts already asked for finish. Ending (the operator's
  // program end): nothing starts a sibling again.
  enum class Phase { Supervising, Stopping, Ending };
  Phase phase = Phase::Supervising;
  // Restarts asked for and not yet done, and their end.
  int restarts_in_hand = 0;
  std::condition_variable restarts_done;
};
using WatchedProcesses = std::shared_ptr<WatchedProcessList>;

// A restart counted in hand from its request to its end, so a program asked
// to end lets it finish first (finish_restarts_then_stop).
class RestartInHand {
 public:
  explicit RestartInHand(WatchedProcesses processes);
  ~RestartInHand();
  RestartInHand(RestartInHand&& other) noexcept : processes_(std::move(other.processes_)) {}
  RestartInHand(const RestartInHand&) = delete;
  RestartInHand& operator=(const RestartInHand&) = delete;
  RestartInHand& operator=(RestartInHand&&) = delete;

 private:
  WatchedProcesses processes_;
};

// The program was asked to end: supervision starts nothing more, and this
// returns once every restart in hand is done.
void finish_restarts_then_stop(const WatchedProcesses& processes);

// The names the process routes accept.
bool is_watched_process_name(std::string_view name);

// Each entry not running is started, under its start lock, unless the
// phase forbids it (`by_watchdog`: only while supervising; otherwise until
// the program's end). The watchdog passes over an entry whose start lock
// another starter holds: that starter leaves one running.
void start_missing_entries(WatchedProcessList& list, bool by_watchdog);

// (name, running) of every entry, in list order; the failure of the first
// entry whose state could not be looked at (see running()).
Result<std::vector<std::pair<std::string, bool>>> list_watched_processes_task(const WatchedProcesses& processes);
// Ends the copy of the first entry of that name that runs, whoever started
// it, under its start lock (a child of ours is taken under the list's mutex
// and ended outside it), or ends it and starts one again (unless the
// program is ending); nothing without such an entry. Gives why, when the
// copy could not be ended (its lock's holder has no pid to signal) or the
// new one was not started (its lock path cannot serve); none otherwise.
std::optional<std::string> stop_watched_process_task(const WatchedProcesses& processes, std::string_view name);
std::optional<std::string> restart_watched_process_task(const WatchedProcesses& processes, std::string_view name);
// The operator's program end: from now on nothing starts a sibling; every
// entry's copy is ended, in list order, each one waited for before the next.
// "[Watchdog] <name> 강제 종료" is logged for each that ran.
void stop_all_watched_processes(const WatchedProcesses& processes);

// After a printer change: 300 ms, end the printer service that runs,
// whoever started it, 600 ms, start one, all under its start lock, so the
// kiosk is left with exactly one, started after the change; a holder with
// no pid to signal is left running, and said in the log. With a
// "printer" entry that is the entry's start (the administration service
// keeps the child); without one (the display program, which keeps no
// handle), a detached start from `program_folder` (our executable's folder
// when empty). Nothing starts once the program is ending. Blocks for the
// whole run.
struct PrinterServiceImages {
  std::string_view printer = program::kPrinter;
};
void restart_printer_service_task(const WatchedProcesses& processes,
                                  const std::filesystem::path& program_folder = {},
                                  const PrinterServiceImages& images = {});

}  // namespace lumivista::web_admin
