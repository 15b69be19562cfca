#include "web_admin/system_actions.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/log.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "web_admin/log_target.hpp"

namespace lumivista::web_admin {

namespace fs = std::filesystem;

fs::path web_admin_pause_marker_path() {
  auto dir = platform::executable_dir();
  return (dir ? *dir : fs::path(".")) / "launcher.pause";
}

void kill_display_after_delay(std::string image, std::chrono::milliseconds delay) {
  std::thread([image = std::move(image), delay] {
    std::this_thread::sleep_for(delay);
    (void)platform::kill_by_image_name(image);
  }).detach();
}

void restart_via_helper_task(const SystemActions& actions) {
  std::this_thread::sleep_for(actions.restart_delay);
  auto executable = actions.restart_executable ? actions.restart_executable : platform::executable_path();
  if (!executable) return;
  fs::path helper;
  if (actions.restarter) {
    helper = *actions.restarter;
  } else if (auto dir = platform::executable_dir()) {
    helper = *dir / program::kRestarter;
  } else {
    return;
  }
  pid_t pid = actions.restart_pid.value_or(::getpid());
  platform::Command cmd(helper.string());
  cmd.arg(std::to_string(pid))
      .arg(executable->string())
      .arg(actions.printer_image)
      .arg(std::to_string(actions.restart_pause.count()));
  if (auto started = platform::spawn_detached(cmd); !started) {
    log::warn(kWebAdminLog, "재시작 실패: {}", started.error().to_string());
    return;
  }
  log::info(kWebAdminLog, "재시작 도우미 실행됨 (PID {} 종료 예정)", pid);
}

}  // namespace lumivista::web_admin
