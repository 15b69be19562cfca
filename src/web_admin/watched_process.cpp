#include "web_admin/watched_process.hpp"

#include <thread>

#include <fmt/format.h>

#include "common/log.hpp"
#include "platform/env.hpp"
#include "web_admin/log_target.hpp"

namespace lumivista::web_admin {

namespace fs = std::filesystem;

namespace {

WatchedProcess* find_entry(WatchedProcessList& list, std::string_view name) {
  for (auto& entry : list.items) {
    if (entry.name() == name) return &entry;
  }
  return nullptr;
}

// Runs `body` on the first entry of that name under the list's mutex.
template <class F>
void with_entry(const WatchedProcesses& processes, std::string_view name, F&& body) {
  if (!processes) return;
  std::lock_guard lock(processes->mutex);
  if (WatchedProcess* entry = find_entry(*processes, name)) body(*entry);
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

// The display program's form: it holds no handle on its printer service.
void restart_unwatched_printer_service(const WatchedProcessList& list, const fs::path& program_folder,
                                       const PrinterServiceImages& images) {
  std::this_thread::sleep_for(list.restart_before);
  // The old service finishes the picture it is sending and has ended before
  // anyone looks whether one still runs.
  if (auto stopped = platform::stop_by_image_name(images.printer, list.stop_wait); !stopped) {
    log::warn(kWebAdminLog, "printer 서비스 종료 실패: {}", stopped.error().full());
  }
  std::this_thread::sleep_for(list.restart_after);
  if (!platform::find_own_processes(images.printer).empty() || !platform::find_own_processes(images.admin).empty()) {
    log::info(kWebAdminLog, "printer 서비스가 다른 곳에서 실행 중이어서 시작하지 않음");
    return;
  }
  fs::path folder = program_folder.empty() ? own_program_folder() : program_folder;
  auto cmd = sibling_command(folder, folder / images.printer);
  if (!cmd) return;
  auto pid = platform::spawn_detached(*cmd);
  if (!pid) {
    log::warn(kWebAdminLog, "[Watchdog] printer 시작 실패: {}", pid.error().to_string());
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
  auto child = platform::Child::start(*cmd);
  if (!child) {
    log::warn(kWebAdminLog, "[Watchdog] {} 시작 실패: {}", name_, child.error().to_string());
    return;
  }
  log::info(kWebAdminLog, "[Watchdog] {} 시작 (pid={})", name_, (*child)->pid());
  // A child held before is let go, still running; it is reaped when it ends.
  child_ = std::move(*child);
}

bool WatchedProcess::is_running() {
  if (!child_) return false;
  auto ended = child_->try_wait();
  if (ended && !*ended) return true;
  if (ended && child_->exit_status()) {
    log::info(kWebAdminLog, "[Watchdog] {} 종료 감지 ({})", name_, exit_status_text(*child_->exit_status()));
  }
  child_.reset();
  return false;
}

void end_child(std::string_view name, std::unique_ptr<platform::Child> child, std::chrono::milliseconds stop_wait) {
  if (!child) return;
  switch (child->stop(stop_wait, kTerminateWaitLimit)) {
    case platform::Child::Stop::Ended: break;
    case platform::Child::Stop::Killed:
      log::warn(kWebAdminLog, "[Watchdog] {} 종료 요청 후 {}ms 안에 끝나지 않아 강제로 끝냄 (pid={})", name,
                stop_wait.count(), child->pid());
      break;
    case platform::Child::Stop::StillRunning:
      log::warn(kWebAdminLog, "[Watchdog] {} 강제 종료 후 {}초 안에 끝나지 않음 (pid={}) — 더는 기다리지 않음", name,
                kTerminateWaitLimit.count() / 1000, child->pid());
      return;
  }
  log::info(kWebAdminLog, "[Watchdog] {} 강제 종료", name);
}

void WatchedProcess::ensure_running() {
  if (!is_running()) start();
}

bool is_watched_process_name(std::string_view name) { return name == "printer" || name == "fetcher"; }

std::vector<std::pair<std::string, bool>> list_watched_processes_task(const WatchedProcesses& processes) {
  std::vector<std::pair<std::string, bool>> out;
  if (!processes) return out;
  std::lock_guard lock(processes->mutex);
  for (auto& entry : processes->items) out.emplace_back(entry.name(), entry.is_running());
  return out;
}

namespace {

// The entry's child is taken under the list's mutex and ended outside it.
void end_entry(const WatchedProcesses& processes, std::string_view name) {
  if (!processes) return;
  std::unique_ptr<platform::Child> child;
  with_entry(processes, name, [&](WatchedProcess& entry) { child = entry.take_child(); });
  end_child(name, std::move(child), processes->stop_wait);
}

}  // namespace

void stop_watched_process_task(const WatchedProcesses& processes, std::string_view name) {
  end_entry(processes, name);
}

void restart_watched_process_task(const WatchedProcesses& processes, std::string_view name) {
  end_entry(processes, name);
  with_entry(processes, name, [](WatchedProcess& entry) { entry.ensure_running(); });
}

void stop_all_watched_processes(const WatchedProcesses& processes) {
  if (!processes) return;
  std::vector<std::pair<std::string, std::unique_ptr<platform::Child>>> children;
  {
    std::lock_guard lock(processes->mutex);
    for (auto& entry : processes->items) children.emplace_back(entry.name(), entry.take_child());
  }
  for (auto& [name, child] : children) end_child(name, std::move(child), processes->stop_wait);
}

void restart_printer_service_task(const WatchedProcesses& processes, const fs::path& program_folder,
                                  const PrinterServiceImages& images) {
  bool watched = false;
  if (processes) {
    std::lock_guard lock(processes->mutex);
    watched = find_entry(*processes, "printer") != nullptr;
  }
  if (!watched) {
    static const WatchedProcessList defaults;
    restart_unwatched_printer_service(processes ? *processes : defaults, program_folder, images);
    return;
  }
  std::this_thread::sleep_for(processes->restart_before);
  end_entry(processes, "printer");
  std::this_thread::sleep_for(processes->restart_after);
  with_entry(processes, "printer", [](WatchedProcess& entry) {
    entry.ensure_running();
    log::info(kWebAdminLog, "printer 서비스 재시작 완료");
  });
}

}  // namespace lumivista::web_admin
