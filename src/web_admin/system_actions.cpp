/*
 * Delayed work behind two operator actions, both driven by a SystemActions value. A pause's end of
 * the display runs on a detached thread, so its caller continues at once. The restart instead
 * blocks its caller for restart_delay, then leaves the rest to a separate process, because a
 * process that has ended cannot start itself again.
 */
#include "web_admin/system_actions.hpp"

#include <thread>

#include "common/log.hpp"
#include "common/pause_marker.hpp"
#include "common/program_end.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "web_admin/log_target.hpp"

namespace lumivista::web_admin {

namespace fs = std::filesystem;

std::chrono::milliseconds default_restart_pause() {
  return platform::env_millis("LUMIVISTA_RESTART_PAUSE_MS", 0).value_or(std::chrono::milliseconds(3000));
}

fs::path web_admin_pause_marker_path() {
  auto dir = platform::executable_dir();
  return (dir ? *dir : fs::path(".")) / kPauseMarkerName;
}

void kill_display_after_delay(const SystemActions& actions) {
  // The copy of actions is needed: the detached thread outlives this call and perhaps the caller's
  // object.
  std::thread([actions] {
    std::this_thread::sleep_for(actions.display_end_delay);
    // Ending by image name never reaches the calling process.
    (void)platform::kill_by_image_name(actions.display_image);
    // Without quit_self the thread stops here, so the forced end below only follows a request to
    // quit.
    if (!actions.quit_self) return;
    actions.quit_self();
    // Normally the program has ended before this wait is over.
    std::this_thread::sleep_for(actions.quit_grace);
    if (actions.exit_program) {
      actions.exit_program(1);
    } else {
      end_program(1);
    }
  }).detach();
}

void restart_via_helper_task(const SystemActions& actions) {
  std::this_thread::sleep_for(actions.restart_delay);
  auto executable = actions.restart_executable ? actions.restart_executable : platform::executable_path();
  // Checked before the helper is spawned, so nothing is ended when there is no program to start
  // again.
  if (!executable) return;
  fs::path helper;
  if (actions.restarter) {
    helper = *actions.restarter;
  } else if (auto dir = platform::executable_dir()) {
    helper = *dir / program::kRestarter;
  } else {
    return;
  }
  pid_t pid = actions.restart_pid.value_or(platform::current_process_id());
  platform::Command cmd(helper.string());
  cmd.arg(std::to_string(pid))
      .arg(executable->string())
      .arg(actions.printer_image)
      .arg(std::to_string(actions.restart_pause.count()));
  // A failed spawn is only logged, and this process keeps running.
  if (auto started = platform::spawn_detached(cmd); !started) {
    log::warn(kWebAdminLog, "재시작 실패: {}", started.error().to_string());
    return;
  }
  log::info(kWebAdminLog, "재시작 도우미 실행됨 (PID {} 종료 예정)", pid);
}

}  // namespace lumivista::web_admin
