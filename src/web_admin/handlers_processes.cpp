// The process handlers: the watched programs' list, and stop and restart of
// one of them. The work (a kill and its wait, a start) runs in the request's
// own worker, under the list's mutex.
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "web_admin/handlers.hpp"

namespace lumivista::web_admin {

namespace {

Reply unsupported() { return Reply::json(200, {{"ok", false}, {"error", "지원하지 않는 프로세스"}}); }

// A stop or restart that could not end the copy, or start the new one, says why.
Reply answer(const std::optional<std::string>& failed) {
  if (failed) return Reply::json(200, {{"ok", false}, {"error", *failed}});
  return Reply::json(200, {{"ok", true}});
}

}  // namespace

Reply list_processes(const Request&, const WebAdminState& state) {
  // A state that could not be looked at is none: 503 when the system lacked
  // descriptors or memory for the look, which another try may pass.
  auto rows = list_watched_processes_task(state.processes);
  if (!rows) {
    if (failed_for_the_moment(rows.error())) return Reply::empty(503);
    return Reply::json(500, {{"error", rows.error().full()}, {"ok", false}});
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [name, running] : *rows) list.push_back({{"name", name}, {"running", running}});
  return Reply::json(200, {{"processes", std::move(list)}});
}

Reply stop_process(const Request& req, const WebAdminState& state) {
  const std::string& name = req.params.at("name");
  if (!is_watched_process_name(name)) return unsupported();
  auto failed = stop_watched_process_task(state.processes, name);
  log::info(kWebAdminLog, "운영자: {} 종료", name);
  return answer(failed);
}

Reply restart_process(const Request& req, const WebAdminState& state) {
  const std::string& name = req.params.at("name");
  if (!is_watched_process_name(name)) return unsupported();
  auto failed = restart_watched_process_task(state.processes, name);
  log::info(kWebAdminLog, "운영자: {} 재시작", name);
  return answer(failed);
}

}  // namespace lumivista::web_admin
