#include "web_admin/watched_process.hpp"

#include <thread>

#include <fmt/format.h>

#include "common/log.hpp"
#include "platform/env.hpp"
#include "platform/program_lock.hpp"
#include "web_admin/log_target.hpp"

namespace lumivista::web_admin {

namespace fs = std::filesystem;
using Phase = WatchedProcessList::Phase;

namespace {

WatchedProcess* find_entry(WatchedProcessList& list, std::string_view name) {
  for (auto& entry : list.items) {
    if (entry.name() == name) return &entry;
  }
  return nullptr;
}

// The command that starts a sibling from its folder, which is also its
// working folder; none (and the warning) when the executable is missing.
std::optional<platform::Command> sibling_command(const fs::path& folder, const fs::path& executable) {
  std::error_code ec;
  if (!fs::exists(executable, ec)) {
    log::warn(kWebAdminLog, "[Watchdog] 바이너리 없음: {}", executable.string());
    return std::nullopt;
  }
  platform::Command cmd(executable.string());
  cmd.working_dir = folder;
  cmd.no_window = true;
  return cmd;
}

fs::path own_program_folder() {
  auto dir = platform::executable_dir();
  return dir && !dir->empty() ? *dir : fs::path(".");
}

bool may_start(const WatchedProcessList& list, bool by_watchdog) {
  return by_watchdog ? list.phase == Phase::Supervising : list.phase != Phase::Ending;
}

// Under the start lock: the entry started unless it runs or the phase
// forbids it. Gives whether a copy runs afterwards.
bool start_if_missing(WatchedProcessList& list, WatchedProcess& entry, bool by_watchdog) {
  if (!may_start(list, by_watchdog)) return false;
  if (entry.is_running()) {
    if (auto holder = platform::program_lock_holder(entry.image()); holder && holder != entry.pid()) {
      log::debug(kWebAdminLog, "[Watchdog] {} 이미 실행 중 (pid={}) — 시작하지 않음", entry.name(), *holder);
    }
    return true;
  }
  entry.start();
  return entry.is_running();
}

// Ends the copy of `image` that runs, under its start lock the caller holds:
// our own child through its handle (it is reaped), any other holder by its
// pid. Logs as the watchdog does; nothing without a running copy. Gives why
// the copy could not be ended when its holder has no pid to signal.
std::optional<std::string> end_running_copy(std::string_view name, const platform::ProgramStart& start,
                                            std::unique_ptr<platform::Child> child,
                                            std::chrono::milliseconds stop_wait) {
  if (child) {
    auto ended = child->try_wait();
    if (ended && *ended) child.reset();
  }
  auto holder = start.holder();
  pid_t pid = 0;
  using Kind = platform::ProgramStart::Ended::Kind;
  Kind how = Kind::NoneRunning;
  if (child && (!holder || *holder == child->pid())) {
    pid = child->pid();
    switch (child->stop(stop_wait, kTerminateWaitLimit)) {
      case platform::Child::Stop::Ended: how = Kind::Ended; break;
      case platform::Child::Stop::Killed: how = Kind::Killed; break;
      case platform::Child::Stop::StillRunning: how = Kind::StillRunning; break;
    }
  } else {
    auto ended = start.end_holder(stop_wait, kTerminateWaitLimit);
    how = ended.kind;
    pid = ended.pid;
  }
  switch (how) {
    case Kind::NoneRunning: return std::nullopt;
    case Kind::Ended: break;
    case Kind::Killed:
      log::warn(kWebAdminLog, "[Watchdog] {} 종료 요청 후 {}ms 안에 끝나지 않아 강제로 끝냄 (pid={})", name,
                stop_wait.count(), pid);
      break;
    case Kind::StillRunning:
      log::warn(kWebAdminLog, "[Watchdog] {} 강제 종료 후 {}초 안에 끝나지 않음 (pid={}) — 더는 기다리지 않음", name,
                kTerminateWaitLimit.count() / 1000, pid);
      return std::nullopt;
    case Kind::Unnamed: {
      std::string why = fmt::format("{} 종료하지 못함: 실행 잠금을 가진 프로세스를 알 수 없음 ({}) — 신호를 보내지 않음",
                                    name, platform::holder_text(pid));
      log::warn(kWebAdminLog, "[Watchdog] {}", why);
      return why;
    }
  }
  log::info(kWebAdminLog, "[Watchdog] {} 강제 종료", name);
  return std::nullopt;
}

// The entry's copy ended under `start`: the child taken under the list's
// mutex, ended outside it.
std::optional<std::string> end_entry(WatchedProcessList& list, std::string_view name,
                                     const platform::ProgramStart& start) {
  std::unique_ptr<platform::Child> child;
  {
    std::lock_guard lock(list.mutex);
    if (WatchedProcess* entry = find_entry(list, name)) child = entry->take_child();
  }
  return end_running_copy(name, start, std::move(child), list.stop_wait);
}

std::optional<std::string> image_of(WatchedProcessList& list, std::string_view name) {
  std::lock_guard lock(list.mutex);
  WatchedProcess* entry = find_entry(list, name);
  if (!entry) return std::nullopt;
  return entry->image();
}

// The display program's form of the new start: detached, no handle kept.
void start_detached(const platform::ProgramStart& start, const fs::path& program_folder) {
  fs::path folder = program_folder.empty() ? own_program_folder() : program_folder;
  auto cmd = sibling_command(folder, folder / start.image());
  if (!cmd) return;
  auto started = start.start_unless_running([&] { return platform::spawn_detached(*cmd); });
  if (started.kind == platform::ProgramStart::Outcome::Kind::StartFailed) {
    log::warn(kWebAdminLog, "[Watchdog] printer 시작 실패: {}", started.error.to_string());
    return;
  }
  if (started.kind == platform::ProgramStart::Outcome::Kind::CannotRun) {
    log::warn(kWebAdminLog, "[Watchdog] printer 시작하지 않음: {}", started.error.full());
    return;
  }
  log::info(kWebAdminLog, "printer 서비스 재시작 완료");
}

}  // namespace

std::string exit_code_text(uint32_t code) {
  if (code & 0x8000'0000u) return fmt::format("exit code: {:#x}", code);
  return fmt::format("exit code: {}", code);
}

std::string exit_status_text(const platform::ExitStatus& status) {
  if (status.code) return exit_code_text(static_cast<uint32_t>(*status.code));
  return fmt::format("signal: {}", status.signal);
}

WatchedProcess::WatchedProcess(fs::path folder, std::string name) : folder_(std::move(folder)), name_(std::move(name)) {}

fs::path WatchedProcess::executable() const { return folder_ / fmt::format("lumivista-{}.exe", name_); }

std::optional<pid_t> WatchedProcess::pid() const {
  if (!child_) return std::nullopt;
  return child_->pid();
}

void WatchedProcess::start() {
  auto cmd = sibling_command(folder_, executable());
  if (!cmd) return;
  // Where its lock cannot serve the program would not run: said once while
  // that lasts, however often the watchdog comes by.
  if (auto ready = platform::ready_program_lock_path(image()); !ready) {
    if (ready.error().full() != refused_) {
      refused_ = ready.error().full();
      log::warn(kWebAdminLog, "[Watchdog] {} 시작하지 않음: {}", name_, refused_);
    }
    return;
  }
  refused_.clear();
  auto child = platform::Child::start(*cmd);
  if (!child) {
    log::warn(kWebAdminLog, "[Watchdog] {} 시작 실패: {}", name_, child.error().to_string());
    return;
  }
  const pid_t pid = (*child)->pid();
  log::info(kWebAdminLog, "[Watchdog] {} 시작 (pid={})", name_, pid);
  // A child held before is let go, still running; it is reaped when it ends.
  child_ = std::move(*child);
  // The next starter must find the new copy holding the lock.
  platform::wait_until_program_lock_held(image(), pid);
}

bool WatchedProcess::child_alive() {
  if (!child_) return false;
  auto ended = child_->try_wait();
  if (ended && !*ended) return true;
  if (ended && child_->exit_status()) {
    log::info(kWebAdminLog, "[Watchdog] {} 종료 감지 ({})", name_, exit_status_text(*child_->exit_status()));
  }
  child_.reset();
  return false;
}

Result<bool> WatchedProcess::running() {
  const bool ours = child_alive();
  auto holder = platform::find_program_lock_holder(image());
  if (!holder && !ours) return fail(std::move(holder.error()));
  return ours || holder->has_value();
}

void WatchedProcess::ensure_running() {
  if (!is_running()) start();
}

RestartInHand::RestartInHand(WatchedProcesses processes) : processes_(std::move(processes)) {
  if (!processes_) return;
  std::lock_guard lock(processes_->mutex);
  ++processes_->restarts_in_hand;
}

RestartInHand::~RestartInHand() {
  if (!processes_) return;
  {
    std::lock_guard lock(processes_->mutex);
    --processes_->restarts_in_hand;
  }
  processes_->restarts_done.notify_all();
}

void finish_restarts_then_stop(const WatchedProcesses& processes) {
  if (!processes) return;
  std::unique_lock lock(processes->mutex);
  if (processes->phase == Phase::Supervising) processes->phase = Phase::Stopping;
  processes->restarts_done.wait(lock, [&] { return processes->restarts_in_hand == 0; });
}

bool is_watched_process_name(std::string_view name) { return name == "printer" || name == "fetcher"; }

void start_missing_entries(WatchedProcessList& list, bool by_watchdog) {
  std::vector<std::pair<std::string, std::string>> entries;  // name, image
  {
    std::lock_guard lock(list.mutex);
    for (auto& entry : list.items) entries.emplace_back(entry.name(), entry.image());
  }
  for (const auto& [name, image] : entries) {
    std::optional<platform::ProgramStart> start;
    if (by_watchdog) {
      start = platform::ProgramStart::try_take(image);
      if (!start) continue;
    } else {
      start.emplace(platform::ProgramStart::take(image));
    }
    std::lock_guard lock(list.mutex);
    if (WatchedProcess* entry = find_entry(list, name)) start_if_missing(list, *entry, by_watchdog);
  }
}

Result<std::vector<std::pair<std::string, bool>>> list_watched_processes_task(const WatchedProcesses& processes) {
  std::vector<std::pair<std::string, bool>> out;
  if (!processes) return out;
  std::lock_guard lock(processes->mutex);
  for (auto& entry : processes->items) {
    auto running = entry.running();
    if (!running) return fail(std::move(running.error()).add_context(fmt::format("{} 상태 확인 실패", entry.name())));
    out.emplace_back(entry.name(), *running);
  }
  return out;
}

std::optional<std::string> stop_watched_process_task(const WatchedProcesses& processes, std::string_view name) {
  if (!processes) return std::nullopt;
  auto image = image_of(*processes, name);
  if (!image) return std::nullopt;
  auto start = platform::ProgramStart::take(*image);
  return end_entry(*processes, name, start);
}

std::optional<std::string> restart_watched_process_task(const WatchedProcesses& processes, std::string_view name) {
  if (!processes) return std::nullopt;
  auto image = image_of(*processes, name);
  if (!image) return std::nullopt;
  RestartInHand in_hand(processes);
  auto start = platform::ProgramStart::take(*image);
  if (auto failed = end_entry(*processes, name, start)) return failed;
  std::lock_guard lock(processes->mutex);
  WatchedProcess* entry = find_entry(*processes, name);
  if (entry && !start_if_missing(*processes, *entry, false) && !entry->refused().empty()) {
    return fmt::format("{} 시작하지 않음: {}", name, entry->refused());
  }
  return std::nullopt;
}

void stop_all_watched_processes(const WatchedProcesses& processes) {
  if (!processes) return;
  std::vector<std::pair<std::string, std::string>> entries;
  {
    std::lock_guard lock(processes->mutex);
    processes->phase = Phase::Ending;
    for (auto& entry : processes->items) entries.emplace_back(entry.name(), entry.image());
  }
  // A start in progress holds the start lock: it is waited for, and its copy
  // is ended too.
  for (const auto& [name, image] : entries) {
    auto start = platform::ProgramStart::take(image);
    end_entry(*processes, name, start);
  }
}

void restart_printer_service_task(const WatchedProcesses& processes, const fs::path& program_folder,
                                  const PrinterServiceImages& images) {
  static const WatchedProcessList defaults;
  RestartInHand in_hand(processes);
  const WatchedProcessList& timing = processes ? *processes : defaults;
  std::this_thread::sleep_for(timing.restart_before);

  auto image = processes ? image_of(*processes, "printer") : std::nullopt;
  const bool watched = image.has_value();
  // Nothing else starts or ends the printer service until the new one holds
  // its lock.
  auto start = platform::ProgramStart::take(watched ? *image : std::string(images.printer));
  // A holder that could not be ended still holds the lock: said, and none started.
  auto failed = watched ? end_entry(*processes, "printer", start)
                        : end_running_copy("printer", start, nullptr, timing.stop_wait);
  if (failed) return;
  std::this_thread::sleep_for(timing.restart_after);

  if (!watched) {
    start_detached(start, program_folder);
    return;
  }
  std::lock_guard lock(processes->mutex);
  WatchedProcess* entry = find_entry(*processes, "printer");
  if (!entry) return;
  if (start_if_missing(*processes, *entry, false)) {
    log::info(kWebAdminLog, "printer 서비스 재시작 완료");
  } else if (!entry->refused().empty()) {
    // The watchdog says it once; the choice that asked for the restart hears it too.
    log::warn(kWebAdminLog, "printer 서비스 재시작 안 됨: {}", entry->refused());
  }
}

}  // namespace lumivista::web_admin
