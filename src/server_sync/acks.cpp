/*
 * Builds the acknowledgement of a handled command and posts it to the server. CommandAck::make
 * stamps an outcome with the current time, and send_command_ack serialises it, makes one blocking
 * exchange, logs how it went and adds the id to the shared RecentAckIds. A mutex guards that list,
 * so tasks may record ids while another takes a snapshot.
 */
#include "server_sync/acks.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/log.hpp"

namespace lumivista::server_sync {

using namespace std::chrono_literals;

std::string device_route_url(std::string_view server_url, std::string_view device_id, std::string_view route) {
  while (server_url.ends_with('/')) server_url.remove_suffix(1);
  return fmt::format("{}/api/device/{}/{}", server_url, device_id, route);
}

uint64_t unix_millis(const Clock& clock) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  // Casting a negative count to unsigned would turn a clock set before 1970 into a huge timestamp.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::vector<std::string> RecentAckIds::snapshot() const {
  std::lock_guard lock(mutex_);
  return {ids_.begin(), ids_.end()};
}

void RecentAckIds::record(const std::string& command_id) {
  std::lock_guard lock(mutex_);
  // Erasing first keeps an id from taking two of the few places: recording a into a, b, c gives b,
  // c, a.
  std::erase(ids_, command_id);
  ids_.push_back(command_id);
  while (ids_.size() > kLimit) ids_.pop_front();
}

std::string AckRequest::to_json() const {
  nlohmann::ordered_json body;
  body["command_id"] = command_id;
  body["status"] = ack_status_text(status);
  if (applied_settings_version) body["applied_settings_version"] = *applied_settings_version;
  if (details) body["details"] = *details;
  body["ts"] = ts;
  // With the replace handler, invalid UTF-8 in a string such as details becomes a replacement
  // character; the default handler would throw.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

AckRequest CommandAck::make(const std::string& command_id, const CommandOutcome& outcome, const Clock& clock) {
  return {command_id, outcome.status, outcome.applied_settings_version, outcome.details, unix_millis(clock)};
}

void send_command_ack(AckRequest ack, std::string server_url, std::string device_id, const http::Client& client,
                      const SharedAckIds& recent) {
  http::Request request;
  request.method = http::Method::Post;
  request.url = device_route_url(server_url, device_id, "command/ack");
  request.headers = {{"Content-Type", "application/json"}};
  request.body = ack.to_json();
  request.timeout = 30s;
  // Only the status matters.
  request.read_error_body = false;
  request.max_body_bytes = 64 * 1024;
  auto response = client.send(request);
  if (!response) {
    log::warn(kCommandsLog, "ack 전송 실패: cmd={} err={} (heartbeat backup 으로 복구 예정)", ack.command_id,
              response.error().to_string());
  } else if (!response->is_success()) {
    log::warn(kCommandsLog, "ack HTTP 실패 status={} cmd={} (heartbeat backup 으로 복구 예정)", response->status_line(),
              ack.command_id);
  } else {
    log::info(kCommandsLog, "ack 전송 OK: cmd={} status={}", ack.command_id, ack_status_name(ack.status));
  }
  // Reached after failed posts too, since those are the ones that need the repeat. A null list is
  // allowed and skips the step.
  if (recent) recent->record(ack.command_id);
}

}  // namespace lumivista::server_sync
