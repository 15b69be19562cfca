/*
 * Turns a remote instruction into one call on a CommandHandler and the handler's answer into a
 * CommandOutcome. dispatch_instruction picks the branch by the instruction's type; types with a
 * structured payload first go through a record that maps JSON keys to struct fields, so a handler
 * method sees only payloads that parsed. Expected failures come back as outcomes with a text.
 * AdminCommandHandler is a handler that carries out only the printer choice and refuses the other
 * operations.
 */
#include "server_sync/commands.hpp"

#include "common/json_record.hpp"
#include "common/log.hpp"
#include "printer/scripts.hpp"
#include "printer/win_system.hpp"

namespace lumivista::server_sync {

namespace {

namespace jr = json_record;

// The record is built on the first call and shared afterwards; initialisation of a function-local
// static is thread-safe, so concurrent dispatches may call this. A required key that is absent
// makes the parse fail, while an optional one may be left out.
const jr::Record<RestartPayload>& restart_record() {
  static const jr::Record<RestartPayload> r(jr::Form("struct RestartPayload").positional(1),
                                            {jr::required("target", &RestartPayload::target),
                                             jr::optional("delay_sec", &RestartPayload::delay_sec)});
  return r;
}
const jr::Record<RestartServicePayload>& restart_service_record() {
  static const jr::Record<RestartServicePayload> r(jr::Form("struct RestartServicePayload").positional(1),
                                                   {jr::required("service", &RestartServicePayload::service)});
  return r;
}
const jr::Record<ClearCachePayload>& clear_cache_record() {
  static const jr::Record<ClearCachePayload> r(jr::Form("struct ClearCachePayload").positional(1),
                                               {jr::required("scope", &ClearCachePayload::scope)});
  return r;
}
const jr::Record<MaintenancePayload>& maintenance_record() {
  static const jr::Record<MaintenancePayload> r(jr::Form("struct MaintenancePayload").positional(1),
                                                {jr::required("enabled", &MaintenancePayload::enabled),
                                                 jr::optional("message", &MaintenancePayload::message)});
  return r;
}
const jr::Record<SetPrinterPayload>& set_printer_record() {
  static const jr::Record<SetPrinterPayload> r(jr::Form("struct SetPrinterPayload").positional(1),
                                               {jr::required("printer_name", &SetPrinterPayload::printer_name)});
  return r;
}

CommandOutcome from_result(const CommandResult& r) {
  return r ? CommandOutcome::applied() : CommandOutcome::failed(r.error());
}

// The version set here is what CommandAck::make later copies into the acknowledgement, which
// leaves the key out when no version is present.
CommandOutcome from_version(const VersionResult& r) {
  if (!r) return CommandOutcome::failed(r.error());
  CommandOutcome outcome;
  outcome.applied_settings_version = *r;
  return outcome;
}

// Reads the payload for `type` and hands the record to `run`; an unreadable
// payload fails with the type's prefix and the reader's description.
template <class P, class F>
CommandOutcome with_payload(const jr::Record<P>& record, const Instruction& instruction, F run) {
  auto payload = record.parse(instruction.payload);
  if (!payload) return CommandOutcome::failed(instruction.type + " payload 파싱 실패: " + payload.error().to_string());
  // The parsed payload is moved into the callback, which runs at most once and not at all after a
  // failed parse.
  return run(std::move(*payload));
}

constexpr std::string_view kMachineGuardText = "target=machine 은 Phase 4 (UAC 권한 분리) 까지 미지원";

}  // namespace

// These lower-case words go into the acknowledgement's JSON, so changing one changes what the
// server receives.
std::string_view ack_status_text(AckStatus status) {
  switch (status) {
    case AckStatus::Applied: return "applied";
    case AckStatus::Failed: return "failed";
    case AckStatus::Restarting: return "restarting";
  }
  // Reached only by a value outside the enumerators. With no default case in the switch, compilers
  // can warn when a new enumerator is not handled.
  return "failed";
}

// Capitalised form for the log line of a sent acknowledgement; the JSON uses ack_status_text
// instead.
std::string_view ack_status_name(AckStatus status) {
  switch (status) {
    case AckStatus::Applied: return "Applied";
    case AckStatus::Failed: return "Failed";
    case AckStatus::Restarting: return "Restarting";
  }
  return "Failed";
}

// Types are compared exactly, including case. A new command needs a branch here, and a record as
// well if its payload has fields; until then it ends in the failure on the last line, which names
// the type.
CommandOutcome dispatch_instruction(const CommandHandler& handler, const Instruction& instruction) {
  const std::string& type = instruction.type;
  if (type == "noop") return CommandOutcome::applied();
  // The payload goes on as unparsed text, so checking it is left to the handler, unlike the
  // branches that use with_payload.
  if (type == "apply_settings") return from_version(handler.apply_settings(instruction.payload));
  if (type == "reload_settings") return from_version(handler.reload_settings());
  if (type == "restart") {
    return with_payload(restart_record(), instruction, [&](RestartPayload p) {
      // Refused before the handler is called, so no implementation of restart gets this target
      // from here. Other targets pass through unchecked.
      if (p.target == "machine") return CommandOutcome::failed(std::string(kMachineGuardText));
      return handler.restart(std::move(p));
    });
  }
  if (type == "restart_service") {
    return with_payload(restart_service_record(), instruction,
                        [&](RestartServicePayload p) { return from_result(handler.restart_service(std::move(p))); });
  }
  if (type == "restart_printer") return from_result(handler.restart_printer());
  if (type == "clear_cache") {
    return with_payload(clear_cache_record(), instruction,
                        [&](ClearCachePayload p) { return from_result(handler.clear_cache(std::move(p))); });
  }
  if (type == "maintenance_set") {
    return with_payload(maintenance_record(), instruction,
                        [&](MaintenancePayload p) { return from_result(handler.set_maintenance(std::move(p))); });
  }
  if (type == "set_printer") {
    return with_payload(set_printer_record(), instruction,
                        [&](SetPrinterPayload p) { return from_result(handler.set_printer(std::move(p))); });
  }
  return CommandOutcome::failed("미지원 명령 kind: " + type);
}

// Order is kept within each group: restart, noop, restart, clear_cache gives two restarts in their
// order, and noop, clear_cache as the others.
SplitInstructions split_restart_instructions(std::vector<Instruction> instructions) {
  SplitInstructions split;
  // Both arms are vectors of the same type, so the conditional yields a reference and push_back
  // fills the chosen member, not a copy.
  for (auto& i : instructions) (i.type == "restart" ? split.restarts : split.others).push_back(std::move(i));
  return split;
}

namespace {
// Returning a bare std::unexpected lets one helper serve both VersionResult and CommandResult, as
// it converts to either.
std::unexpected<std::string> unsupported(std::string_view operation) {
  return std::unexpected(fmt::format("admin 서비스에서 {} 미지원", operation));
}
}  // namespace

VersionResult AdminCommandHandler::apply_settings(const std::string&) const { return unsupported("apply_settings"); }
VersionResult AdminCommandHandler::reload_settings() const { return unsupported("reload_settings"); }
// This method returns a CommandOutcome rather than a result type, so it builds the failure itself
// instead of using unsupported.
CommandOutcome AdminCommandHandler::restart(RestartPayload) const {
  return CommandOutcome::failed("admin 서비스에서 restart 미지원");
}
CommandResult AdminCommandHandler::restart_service(RestartServicePayload) const {
  return unsupported("restart_service");
}
CommandResult AdminCommandHandler::restart_printer() const { return unsupported("restart_printer"); }
CommandResult AdminCommandHandler::clear_cache(ClearCachePayload) const { return unsupported("clear_cache"); }
CommandResult AdminCommandHandler::set_maintenance(MaintenancePayload) const { return unsupported("set_maintenance"); }

// Checks run in order: the name, then the presence of a store callback, then the store itself.
// Nothing is selected when an earlier one fails.
CommandResult AdminCommandHandler::set_printer(SetPrinterPayload payload) const {
  // The name reaches the print script's command line: refused as the
  // operator's own choice refuses it (an empty name passes).
  if (!is_safe_printer_name(payload.printer_name)) {
    return std::unexpected(fmt::format("printer_name: {}", kUnsafePrinterNameText));
  }
  if (!select_printer_) return std::unexpected(std::string("printers.json 로드 실패: 프린터 저장소 없음"));
  // The callback's error is passed on unchanged and becomes the failure text of the outcome; the
  // log line below is written only after a successful selection.
  if (auto selected = select_printer_(payload.printer_name); !selected) return selected;
  log::info(kAdminLog, "selected_printer updated: \"{}\"", payload.printer_name);
  return {};
}

}  // namespace lumivista::server_sync
