// The display pause and resume through the launcher's pause marker, and the
// operator's system actions: the end of the program, the machine's shutdown
// and restart, and the program restart.
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/pause_marker.hpp"
#include "common/program_end.hpp"
#include "platform/files.hpp"
#include "platform/power.hpp"
#include "web_admin/handlers.hpp"

namespace lumivista::web_admin {

namespace fs = std::filesystem;

namespace {

const SystemActions& actions_of(const WebAdminState& state) {
  static const SystemActions defaults;
  return state.system ? *state.system : defaults;
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

Reply os_failure(const Error& error) { return Reply::json(200, {{"error", os_error_text(error)}, {"ok", false}}); }

// Runs `work` on a thread of its own after `delay`; never joined.
template <class F>
void after(std::chrono::milliseconds delay, F work) {
  std::thread([delay, work = std::move(work)] {
    std::this_thread::sleep_for(delay);
    work();
  }).detach();
}

void power_after(std::chrono::milliseconds delay, platform::PowerAction action) {
  after(delay, [action] {
    // Only the override program's start can fail here; nothing reports it.
    (void)platform::request_power_action({action, std::chrono::seconds(10), "LumiVista"});
  });
}

}  // namespace

Reply pause_display(const Request&, const WebAdminState& state) {
  const auto path = web_admin_pause_marker_path();
  // A folder of that name already is the marker.
  if (!is_folder(path)) {
    auto made = platform::create_or_empty_file(path, 0644, platform::LastLink::Refuse);
    if (!made) return os_failure(made.error());
  }
  log::info(kWebAdminLog, "웹에서 display 일시정지");
  kill_display_after_delay(actions_of(state));
  return Reply::json(200, {{"ok", true}, {"paused", true}});
}

Reply resume_display(const Request&, const WebAdminState&) {
  const auto path = web_admin_pause_marker_path();
  if (pause_marker_exists(path)) {
    // An empty folder of that name goes too; one with content stays.
    auto removed = is_folder(path) ? platform::remove_empty_folder(path) : platform::remove_file(path);
    if (!removed) return os_failure(removed.error());
  }
  log::info(kWebAdminLog, "웹에서 display 일시정지 해제");
  return Reply::json(200, {{"ok", true}, {"paused", false}});
}

Reply get_display_status(const Request&, const WebAdminState&) {
  // A look the system lacked memory for tells neither state.
  auto paused = look_for_pause_marker(web_admin_pause_marker_path());
  if (!paused && failed_for_the_moment(paused.error())) return Reply::empty(503);
  return Reply::json(200, {{"paused", paused.value_or(false)}});
}

Reply exit_app(const Request&, const WebAdminState& state) {
  log::info(kWebAdminLog, "운영자: 프로그램 종료 요청");
  stop_all_watched_processes(state.processes);
  std::function<void(int)> exit_program = actions_of(state).exit_program;
  if (!exit_program) exit_program = end_program;
  after(actions_of(state).exit_delay, [exit_program] { exit_program(0); });
  return Reply::json(200, {{"ok", true}});
}

Reply shutdown_system(const Request&, const WebAdminState& state) {
  log::info(kWebAdminLog, "운영자: 시스템 종료 요청");
  power_after(actions_of(state).power_delay, platform::PowerAction::PowerOff);
  return Reply::json(200, {{"message", "10초 후 시스템 종료"}, {"ok", true}});
}

Reply restart_system(const Request&, const WebAdminState& state) {
  log::info(kWebAdminLog, "운영자: 시스템 재시작 요청");
  power_after(actions_of(state).power_delay, platform::PowerAction::Restart);
  return Reply::json(200, {{"message", "10초 후 시스템 재시작"}, {"ok", true}});
}

Reply restart_program(const Request&, const WebAdminState& state) {
  log::info(kWebAdminLog, "웹에서 서비스 재시작 요청");
  SystemActions actions = actions_of(state);
  std::thread([actions = std::move(actions)] { restart_via_helper_task(actions); }).detach();
  return Reply::json(200, {{"message", "재시작 중..."}, {"ok", true}});
}

}  // namespace lumivista::web_admin
