// The printer handlers: the profile list and its changes, the operator's
// choice of the Windows printer, the test print and the installed printers.
//
// A change holds the store's lock from its lookup to the end of its save, so
// no two changes interleave, and works on printers.json as the file stands,
// under its lock between programs, so a change another program made (the
// administration service's remote printer choice) is kept; a save that fails
// leaves the list in memory as it was. While the
// store is the temporary fallback (printers.json could not be read at start)
// nothing is changed: no program would read it there.
#include <exception>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/text.hpp"
#include "printer/scripts.hpp"
#include "printer/win_system.hpp"
#include "web_admin/handlers.hpp"
#include "web_admin/operator_printer.hpp"
#include "web_admin/printer_profile_body.hpp"
#include "web_admin/printer_store_change.hpp"
#include "web_admin/request_readers.hpp"
#include "web_admin/test_print.hpp"

namespace lumivista::web_admin {

namespace {

constexpr std::string_view kFallbackStoreText = "printers.json 을 읽지 못해 변경할 수 없습니다";

Reply failure(int status, std::string_view error) { return Reply::json(status, {{"ok", false}, {"error", error}}); }

Reply not_found(std::string_view id) { return failure(404, fmt::format("id '{}' 없음", id)); }

// Runs `change` on printers.json as it now stands (see change_printer_store);
// gives the failure of its load or save.
std::optional<Error> change_store(SharedPrinterStore& shared, const std::function<bool(PrinterStore&)>& change) {
  if (auto changed = change_printer_store(shared, change); !changed) return std::move(changed.error().error);
  return std::nullopt;
}

// A load or save that failed: 503 when the system lacked descriptors or
// memory for it (nothing was written, and another try may pass), else
// `status`.
Reply store_failure(const Error& error, int status) {
  return failure(failed_for_the_moment(error) ? 503 : status, error.to_string());
}

// Replaces the stored profile `id`, as printers.json now holds it, by what
// `edit` makes of it; the refusal (404 without one, 500 or 503 when the file
// cannot be read or saved), none once saved.
std::optional<Reply> edit_stored_profile(SharedPrinterStore& shared, const std::string& id,
                                         const std::function<PrinterProfile(const PrinterProfile&)>& edit) {
  bool found = false;
  auto error = change_store(shared, [&](PrinterStore& store) {
    const PrinterProfile* stored = store.find(id);
    found = stored != nullptr;
    if (found) store.upsert(edit(*stored));
    return found;
  });
  if (error) return store_failure(*error, 500);
  if (!found) return not_found(id);
  return std::nullopt;
}

bool same_ascii_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

Reply list_printers(const Request&, const WebAdminState& state) {
  nlohmann::json list = nlohmann::json::array();
  {
    std::lock_guard lock(state.printer_store->mutex);
    for (const auto& p : state.printer_store->store.data.printers) list.push_back(p.to_json_value());
  }
  return Reply::json(200, {{"printers", std::move(list)}});
}

Reply create_printer_profile(const Request& req, const WebAdminState& state) {
  auto body = parse_printer_profile(req);
  if (!body) return std::move(body.error());
  PrinterProfile profile = std::move(body->profile);
  profile.builtin = false;
  if (auto valid = validate_printer_profile(profile); !valid) return failure(400, valid.error().to_string());

  auto& shared = *state.printer_store;
  std::lock_guard lock(shared.mutex);
  if (shared.fallback) return failure(503, kFallbackStoreText);
  std::optional<Reply> answer;
  auto error = change_store(shared, [&](PrinterStore& store) {
    if (store.find(profile.id)) {
      answer = failure(409, fmt::format("id '{}' 이미 존재", profile.id));
      return false;
    }
    store.upsert(profile);
    return true;
  });
  if (error) return store_failure(*error, 500);
  if (answer) return std::move(*answer);
  log::info(kWebAdminLog, "프린터 추가: {}", profile.id);
  return Reply::json(201, {{"ok", true}, {"printer", profile.to_json_value()}});
}

Reply update_printer_profile(const Request& req, const WebAdminState& state) {
  const std::string& id = req.params.at("id");
  auto body = parse_printer_profile(req);
  if (!body) return std::move(body.error());
  PrinterProfile profile = std::move(body->profile);
  profile.id = id;
  if (auto valid = validate_printer_profile(profile); !valid) return failure(400, valid.error().to_string());

  auto& shared = *state.printer_store;
  std::lock_guard lock(shared.mutex);
  if (shared.fallback) return failure(503, kFallbackStoreText);
  auto refused = edit_stored_profile(shared, id, [&](const PrinterProfile& stored) {
    // The page may send a profile without the fields it does not show: a
    // built-in profile stays built in, and its layout hints stay.
    profile.builtin = stored.builtin;
    if (!body->has_strip_layout) profile.strip_layout = stored.strip_layout;
    if (!body->has_auto_rotate) profile.auto_rotate = stored.auto_rotate;
    return profile;
  });
  if (refused) return std::move(*refused);
  log::info(kWebAdminLog, "프린터 수정: {}", id);
  return Reply::json(200, {{"ok", true}, {"printer", profile.to_json_value()}});
}

Reply delete_printer_profile(const Request& req, const WebAdminState& state) {
  const std::string& id = req.params.at("id");
  auto& shared = *state.printer_store;
  std::lock_guard lock(shared.mutex);
  if (shared.fallback) return failure(503, kFallbackStoreText);
  std::optional<Reply> answer;
  auto error = change_store(shared, [&](PrinterStore& store) {
    if (const PrinterProfile* stored = store.find(id); stored && stored->builtin) {
      answer = failure(403, fmt::format("'{}' 는 기기 일체형(builtin) 프린터로 삭제할 수 없습니다", id));
      return false;
    }
    if (store.remove(id)) return true;
    answer = not_found(id);
    return false;
  });
  if (error) return store_failure(*error, 500);
  if (answer) return std::move(*answer);
  log::info(kWebAdminLog, "프린터 삭제: {}", id);
  return Reply::json(200, {{"ok", true}});
}

Reply toggle_printer_profile(const Request& req, const WebAdminState& state) {
  const std::string& id = req.params.at("id");
  auto& shared = *state.printer_store;
  std::lock_guard lock(shared.mutex);
  if (shared.fallback) return failure(503, kFallbackStoreText);
  bool enabled = false;
  auto refused = edit_stored_profile(shared, id, [&](const PrinterProfile& stored) {
    PrinterProfile changed = stored;
    enabled = changed.enabled = !changed.enabled;
    return changed;
  });
  if (refused) return std::move(*refused);
  log::info(kWebAdminLog, "프린터 [{}] enabled → {}", id, enabled);
  return Reply::json(200, {{"ok", true}, {"enabled", enabled}});
}

Reply set_operator_printer(const Request& req, const WebAdminState& state) {
  auto name = req.json ? json_string(*req.json, "printer_name") : std::nullopt;
  if (!name || text::trim(*name).empty()) return failure(200, "printer_name 필수");
  // The name reaches the print script's command line.
  if (!is_safe_printer_name(*name)) return failure(200, fmt::format("printer_name: {}", kUnsafePrinterNameText));

  std::vector<std::string> disabled;
  {
    auto& shared = *state.printer_store;
    std::lock_guard lock(shared.mutex);
    if (shared.fallback) return failure(200, kFallbackStoreText);
    auto error = change_store(shared, [&](PrinterStore& store) {
      disabled.clear();
      store.upsert(operator_printer_profile(*name));
      for (auto& p : store.data.printers) {
        const auto* system = p.connection.get<Connection::WinSystem>();
        if (p.id == kOperatorProfileId || !system || !same_ascii_folded(system->printer_name, *name)) continue;
        p.enabled = false;
        disabled.push_back(p.id);
      }
      return true;
    });
    if (error) return store_failure(*error, 200);
  }
  for (const auto& id : disabled) log::info(kWebAdminLog, "중복 프린터 프로파일 비활성화: {}", id);
  log::info(kWebAdminLog, "운영자: 프린터 설정 \"{}\" — printer 서비스 재시작", *name);
  // The printer service reads printers.json only when it starts. The
  // restart is in hand from the answer on: a service asked to end finishes it.
  std::thread([processes = state.processes, in_hand = RestartInHand(state.processes)] {
    restart_printer_service_task(processes);
  }).detach();
  return Reply::json(200, {{"ok", true}});
}

Reply answer_test_print(const std::function<Result<std::string>()>& job) {
  try {
    auto printed = job();
    if (!printed) return failure(500, printed.error().to_string());
    return Reply::json(200, {{"ok", true}, {"message", *printed}});
  } catch (const std::exception& e) {
    return failure(500, fmt::format("join error: {}", e.what()));
  } catch (...) {
    return failure(500, "join error: unknown failure");
  }
}

Reply test_printer_profile(const Request& req, const WebAdminState& state) {
  const std::string& id = req.params.at("id");
  std::optional<PrinterProfile> profile;
  {
    std::lock_guard lock(state.printer_store->mutex);
    if (const PrinterProfile* stored = state.printer_store->store.find(id)) profile = *stored;
  }
  if (!profile) return not_found(id);
  if (!test_print_driver(*profile)) return failure(400, kTestPrintSupportText);
  return answer_test_print([&] { return run_test_print(std::move(*profile)); });
}

Reply list_windows_printers(const Request&, const WebAdminState&) {
  // A list that could not be had is no empty list: the page then offers
  // no printer as if none were installed.
  auto names = installed_printer_names();
  if (!names) return failure(503, names.error().full());
  return Reply::json(200, {{"printers", std::move(*names)}});
}

}  // namespace lumivista::web_admin
