// Remote commands: the dispatch table (type matching, payload reading in the
// object and array forms, the machine guard), the split that puts restarts
// last, and what the administration service's handler answers.
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "server_sync/commands.hpp"

namespace lumivista::server_sync {
namespace {

// Records the operations called and their arguments.
class RecordingHandler : public CommandHandler {
 public:
  // It is mutable because the handler's operations are const, yet each has to append to this list.
  // The tests compare it whole, so order and number of calls count too.
  mutable std::vector<std::string> calls;

  // The payload is recorded as the raw text it arrived in, so the table can show that dispatch
  // passes settings on without parsing or reformatting them. The returned 7 has to reappear as
  // applied_settings_version in the outcome.
  VersionResult apply_settings(const std::string& payload) const override {
    calls.push_back("apply_settings " + payload);
    return 7;
  }
  // Fails every time, so the table can check that the error text becomes the details of a failed
  // outcome without a prefix.
  VersionResult reload_settings() const override {
    calls.push_back("reload_settings");
    return std::unexpected(std::string("no settings"));
  }
  // Unlike the other operations this one returns a whole outcome, because a restart answers
  // Restarting rather than applied. Dispatch has to hand that status through unchanged.
  CommandOutcome restart(RestartPayload p) const override {
    calls.push_back(fmt::format("restart {} {}", p.target, p.delay_sec));
    return {AckStatus::Restarting, std::nullopt, std::nullopt};
  }
  CommandResult restart_service(RestartServicePayload p) const override {
    calls.push_back("restart_service " + p.service);
    return {};
  }
  CommandResult restart_printer() const override {
    calls.push_back("restart_printer");
    return {};
  }
  CommandResult clear_cache(ClearCachePayload p) const override {
    calls.push_back("clear_cache " + p.scope);
    return {};
  }
  CommandResult set_maintenance(MaintenancePayload p) const override {
    // A missing message is recorded as "-", so an absent key and an explicit null both give
    // "set_maintenance true -".
    calls.push_back(fmt::format("set_maintenance {} {}", p.enabled, p.message.value_or("-")));
    return {};
  }
  CommandResult set_printer(SetPrinterPayload p) const override {
    // The brackets make an empty name and outer spaces visible: an empty name records as
    // "set_printer []".
    calls.push_back("set_printer [" + p.printer_name + "]");
    return {};
  }
};

// The default payload is the four-letter JSON text null, not an empty string, so types that read a
// payload still get valid JSON and fail on its type.
Instruction instruction(std::string type, std::string payload = "null") { return {"cmd-1", std::move(type), std::move(payload)}; }

CommandOutcome failed(std::string text) { return CommandOutcome::failed(std::move(text)); }

// Runs each row through dispatch and compares both the outcome and the calls the handler saw. An
// empty call list in a row means dispatch answered by itself, as it does for "noop", for unknown
// types and for the machine guard.
TEST(DispatchInstruction, MatchesTypesExactlyAndReadsPayloads) {
  const CommandOutcome applied = CommandOutcome::applied();
  // Only apply_settings reports a version, so its expected outcome is the plain applied one plus
  // the 7 that RecordingHandler returns.
  CommandOutcome versioned = applied;
  versioned.applied_settings_version = 7;
  struct Case {
    std::string type, payload;
    CommandOutcome outcome;
    std::vector<std::string> calls;
  };
  // Array payloads give the fields by position, so ["kiosk",12] is target then delay_sec. A
  // missing delay_sec becomes 5, and 4294967295 is the largest 32-bit unsigned delay. The guard
  // compares the target exactly: "Machine" reaches the handler, "machine" does not. The payload
  // "oops-not-read" isn't valid JSON, which shows that restart_printer ignores it.
  const std::vector<Case> cases = {
      // "noop" never looks at its payload; near misses are unknown types.
      {"noop", "null", applied, {}},
      {"noop", R"({"printer_name":5})", applied, {}},
      {"NOOP", "null", failed("미지원 명령 kind: NOOP"), {}},
      {" noop", "null", failed("미지원 명령 kind:  noop"), {}},
      {"noop ", "null", failed("미지원 명령 kind: noop "), {}},
      {"restart ", R"({"target":"display"})", failed("미지원 명령 kind: restart "), {}},
      // Object and array forms; other keys are ignored; strings unchanged.
      {"set_printer", R"({"printer_name":"P","extra":[1,2]})", applied, {"set_printer [P]"}},
      {"set_printer", R"(["P"])", applied, {"set_printer [P]"}},
      {"set_printer", R"({"printer_name":""})", applied, {"set_printer []"}},
      {"set_printer", R"({"printer_name":" 사무실 HP "})", applied, {"set_printer [ 사무실 HP ]"}},
      {"restart", R"({"target":"display"})", {AckStatus::Restarting, {}, {}}, {"restart display 5"}},
      {"restart", R"(["kiosk",12])", {AckStatus::Restarting, {}, {}}, {"restart kiosk 12"}},
      {"restart", R"({"target":"Machine","delay_sec":4294967295})", {AckStatus::Restarting, {}, {}},
       {"restart Machine 4294967295"}},
      // The guard stops a machine restart before the handler sees it.
      {"restart", R"({"target":"machine"})", failed("target=machine 은 Phase 4 (UAC 권한 분리) 까지 미지원"), {}},
      {"restart", R"({"target":"machine","delay_sec":10})", failed("target=machine 은 Phase 4 (UAC 권한 분리) 까지 미지원"), {}},
      {"restart", R"(["machine"])", failed("target=machine 은 Phase 4 (UAC 권한 분리) 까지 미지원"), {}},
      {"maintenance_set", R"({"enabled":false})", applied, {"set_maintenance false -"}},
      {"maintenance_set", R"({"enabled":true,"message":null})", applied, {"set_maintenance true -"}},
      {"maintenance_set", R"([true,"점검 중"])", applied, {"set_maintenance true 점검 중"}},
      {"restart_service", R"({"service":"printer"})", applied, {"restart_service printer"}},
      {"clear_cache", R"(["all"])", applied, {"clear_cache all"}},
      {"restart_printer", "oops-not-read", applied, {"restart_printer"}},
      {"apply_settings", R"({"a": [1, 2]})", versioned, {R"(apply_settings {"a": [1, 2]})"}},
      {"apply_settings", "null", versioned, {"apply_settings null"}},
      {"reload_settings", "null", failed("no settings"), {"reload_settings"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.payload);
    // A new handler for each row keeps calls from earlier rows out of the comparison.
    RecordingHandler handler;
    // The comparison covers status, version and details together, so a stray version or message
    // also fails the row.
    EXPECT_EQ(dispatch_instruction(handler, instruction(c.type, c.payload)), c.outcome);
    EXPECT_EQ(handler.calls, c.calls);
  }
}

// Every row must fail while its payload is being read, before any handler operation runs. The
// details then begin with the instruction's type, a fixed text and the parser's cause.
TEST(DispatchInstruction, UnreadablePayloadsFailWithTheTypesPrefixAndCallNothing) {
  struct Case {
    std::string type, payload, prefix, cause;
  };
  // The cause holds only the start of the parser's message, so whatever follows it is left open. A
  // null delay_sec is an error although a missing one takes the default, and 4294967296 is one
  // more than 32 unsigned bits can hold. An array that is too short or too long is refused as
  // well.
  const std::vector<Case> cases = {
      {"set_printer", "null", "set_printer payload 파싱 실패: ", "invalid type: null"},
      {"set_printer", R"({})", "set_printer payload 파싱 실패: ", "missing field `printer_name`"},
      {"set_printer", R"({"printer_name":null})", "set_printer payload 파싱 실패: ", "invalid type: null"},
      {"set_printer", R"({"printer_name":7})", "set_printer payload 파싱 실패: ", "invalid type: integer `7`"},
      {"set_printer", R"("P")", "set_printer payload 파싱 실패: ", "invalid type: string"},
      {"set_printer", R"(["P","Q"])", "set_printer payload 파싱 실패: ", "trailing characters"},
      {"set_printer", R"([])", "set_printer payload 파싱 실패: ", "invalid length 0"},
      {"restart", R"({"delay_sec":3})", "restart payload 파싱 실패: ", "missing field `target`"},
      // Read before the guard: a machine restart with a bad delay is a reading failure.
      {"restart", R"({"target":"machine","delay_sec":-1})", "restart payload 파싱 실패: ", "invalid"},
      {"restart", R"({"target":"machine","delay_sec":5.0})", "restart payload 파싱 실패: ", "invalid"},
      {"restart", R"({"target":"display","delay_sec":4294967296})", "restart payload 파싱 실패: ", "invalid"},
      {"restart", R"({"target":"display","delay_sec":null})", "restart payload 파싱 실패: ", "invalid type: null"},
      {"restart", "5", "restart payload 파싱 실패: ", "invalid type: integer `5`"},
      {"maintenance_set", R"({"enabled":"true"})", "maintenance_set payload 파싱 실패: ", "invalid type: string"},
      {"maintenance_set", "true", "maintenance_set payload 파싱 실패: ", "invalid type: boolean"},
      {"restart_service", R"({"name":"printer"})", "restart_service payload 파싱 실패: ", "missing field `service`"},
      {"clear_cache", "null", "clear_cache payload 파싱 실패: ", "invalid type: null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.payload);
    RecordingHandler handler;
    auto outcome = dispatch_instruction(handler, instruction(c.type, c.payload));
    EXPECT_EQ(outcome.status, AckStatus::Failed);
    // This must be an ASSERT because the next line dereferences details. A failure here ends the
    // test, so later rows don't run.
    ASSERT_TRUE(outcome.details);
    EXPECT_TRUE(outcome.details->starts_with(c.prefix + c.cause)) << *outcome.details;
    EXPECT_FALSE(outcome.applied_settings_version);
    EXPECT_TRUE(handler.calls.empty());
  }
}

// Only the exact type "restart" moves to the second list. restart_service and restart_printer stay
// among the others, and both lists keep the order of the input.
TEST(SplitRestartInstructions, RestartsGoLastInReplyOrder) {
  // Restarts stand first and fourth, so a split that merely cut the list at one point would fail.
  std::vector<Instruction> in = {{"A", "restart", "null"},          {"B", "noop", "null"},
                                 {"C", "restart_service", "null"},  {"D", "restart", "null"},
                                 {"E", "set_printer", "null"},      {"F", "restart_printer", "null"}};
  auto split = split_restart_instructions(in);
  std::vector<std::string> others, restarts;
  for (const auto& i : split.others) others.push_back(i.command_id);
  for (const auto& i : split.restarts) restarts.push_back(i.command_id);
  EXPECT_EQ(others, (std::vector<std::string>{"B", "C", "E", "F"}));
  EXPECT_EQ(restarts, (std::vector<std::string>{"A", "D"}));
}

// Runs the real AdminCommandHandler behind dispatch with a callback in place of the printer store.
// One handler serves all rows, so the names passed to the callback add up over the whole table.
TEST(AdminCommandHandler, CarriesOutOnlySetPrinter) {
  std::vector<std::string> selected;
  // The name is recorded before the result is chosen, so "broken" shows up in selected although
  // its selection fails.
  AdminCommandHandler handler([&](const std::string& name) -> CommandResult {
    selected.push_back(name);
    if (name == "broken") return std::unexpected(std::string("printers.json 저장 실패: 디스크 가득"));
    return {};
  });
  struct Case {
    std::string type, payload;
    CommandOutcome outcome;
  };
  // Both refused names, the one with a leading '-' and the one with a control character, must give
  // this same text.
  const std::string unsafe = "printer_name: 프린터 이름을 명령에 넣을 수 없음 (맨 앞의 '-' 또는 제어 문자)";
  const std::vector<Case> cases = {
      {"noop", "null", CommandOutcome::applied()},
      {"set_printer", R"({"printer_name":"Office HP"})", CommandOutcome::applied()},
      {"set_printer", R"({"printer_name":"broken"})", failed("printers.json 저장 실패: 디스크 가득")},
      // Names the print script's command line cannot take are never written.
      {"set_printer", R"({"printer_name":"-oraw"})", failed(unsafe)},
      {"set_printer", R"({"printer_name":"HP\u0007"})", failed(unsafe)},
      {"set_printer", R"({"printer_name":""})", CommandOutcome::applied()},
      {"restart", R"({"target":"display"})", failed("admin 서비스에서 restart 미지원")},
      {"restart", R"({"target":"MACHINE"})", failed("admin 서비스에서 restart 미지원")},
      {"restart", R"({"target":"machine"})", failed("target=machine 은 Phase 4 (UAC 권한 분리) 까지 미지원")},
      {"apply_settings", "null", failed("admin 서비스에서 apply_settings 미지원")},
      {"reload_settings", "null", failed("admin 서비스에서 reload_settings 미지원")},
      {"restart_service", R"({"service":"printer"})", failed("admin 서비스에서 restart_service 미지원")},
      {"restart_printer", "null", failed("admin 서비스에서 restart_printer 미지원")},
      {"clear_cache", R"({"scope":"all"})", failed("admin 서비스에서 clear_cache 미지원")},
      {"maintenance_set", R"({"enabled":true})", failed("admin 서비스에서 set_maintenance 미지원")},
      {"reboot", "null", failed("미지원 명령 kind: reboot")},
  };
  // Declared outside the loop so that the records of all rows can be checked together afterwards.
  log::Capture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.payload);
    EXPECT_EQ(dispatch_instruction(handler, instruction(c.type, c.payload)), c.outcome);
  }
  // "-oraw" and the name with the control character are missing, which shows that they were
  // refused before the callback ran. The empty name is passed on like any other.
  EXPECT_EQ(selected, (std::vector<std::string>{"Office HP", "broken", ""}));
  // Only a carried-out selection is logged.
  std::vector<std::string> updated;
  // Other log records are skipped by their prefix, and the target is put in front so that the
  // log's name is checked too.
  for (const auto& r : capture.records()) {
    if (r.message.starts_with("selected_printer")) updated.push_back(r.target + " " + r.message);
  }
  // "broken" reached the callback but has no line here, since the callback returned an error. The
  // quotes keep the empty selection visible.
  EXPECT_EQ(updated, (std::vector<std::string>{"lumivista_admin selected_printer updated: \"Office HP\"",
                                               "lumivista_admin selected_printer updated: \"\""}));
}

}  // namespace
}  // namespace lumivista::server_sync
