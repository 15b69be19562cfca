// Restarting and shutting down the machine. Callers describe the request as
// the system's `shutdown` command takes it (restart or power-off, a delay, a
// comment); on this platform `systemctl reboot` / `systemctl poweroff` carry
// it out, or, when LUMIVISTA_POWER_COMMAND names a program, that program
// receives the `shutdown` argument list instead (every test sets it to a
// recorder, so no test ever ends the machine).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "platform/process.hpp"

namespace lumivista::platform {

enum class PowerAction { Restart, PowerOff };

struct PowerRequest {
  PowerAction action = PowerAction::Restart;
  std::chrono::seconds delay{0};
  std::string comment;
};

inline constexpr const char* kPowerCommandVariable = "LUMIVISTA_POWER_COMMAND";

// "/r" (restart) or "/s" (power-off), "/t", the delay in seconds, "/c", the comment.
std::vector<std::string> shutdown_arguments(const PowerRequest& request);

// What carries the request out: `override_program` (the variable's value)
// with the `shutdown` arguments, or `systemctl reboot|poweroff` when there is
// no override. The system's command has no delay of its own; the caller of
// `power_command` waits for `request.delay` first.
Command power_command(const PowerRequest& request, const std::optional<std::string>& override_program);

// Starts the request and returns at once. An override program is started at
// once, detached (the delay is its business); otherwise a background thread
// waits for the delay and then starts systemctl. Only a failed start of an
// override program is reported; the delayed start cannot be.
Status request_power_action(const PowerRequest& request);

}  // namespace lumivista::platform
