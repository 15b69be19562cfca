/*
 * Turns a power request into a command and starts it as a detached process: straight away for an
 * override program, after a sleep on a background thread for systemctl.
 */
#include "platform/power.hpp"

#include <thread>

#include "common/log.hpp"
#include "platform/env.hpp"

namespace lumivista::platform {

namespace {
constexpr std::string_view kLog = "lumivista::platform::power";
}

std::vector<std::string> shutdown_arguments(const PowerRequest& request) {
  return {request.action == PowerAction::Restart ? "/r" : "/s", "/t", std::to_string(request.delay.count()), "/c",
          request.comment};
}

Command power_command(const PowerRequest& request, const std::optional<std::string>& override_program) {
  // An empty variable counts as no override; request_power_action makes the same test, and the two
  // must agree.
  if (override_program && !override_program->empty()) {
    Command cmd(*override_program);
    cmd.args = shutdown_arguments(request);
    return cmd;
  }
  Command cmd("systemctl");
  cmd.arg(request.action == PowerAction::Restart ? "reboot" : "poweroff");
  return cmd;
}

Status request_power_action(const PowerRequest& request) {
  auto override_program = env_text(kPowerCommandVariable);
  Command cmd = power_command(request, override_program);
  if (override_program && !override_program->empty()) {
    auto pid = spawn_detached(cmd);
    if (!pid) return fail(pid.error());
    return ok();
  }
  auto delay = request.delay;
  // The thread owns its copies because it outlives this call and perhaps `request`. The process
  // has to stay alive through the delay for systemctl to be started.
  std::thread([cmd = std::move(cmd), delay] {
    std::this_thread::sleep_for(delay);
    if (auto pid = spawn_detached(cmd); !pid) {
      log::error(kLog, "{} 실행 실패: {}", cmd.program, pid.error().to_string());
    }
  }).detach();
  return ok();
}

}  // namespace lumivista::platform
