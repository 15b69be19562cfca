// The heartbeat: its ticker, the request's exact bytes, the strict reading
// of replies, the exchange's failures, and the loop that carries out and
// acknowledges the instructions of a reply (restarts last).
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "fakes/fake_push_print_server.hpp"
#include "server_sync/heartbeat.hpp"

namespace lumivista::server_sync {
namespace {

using namespace std::chrono_literals;
using test::FakePushPrintServer;
using test::Reply;

// Drives the heartbeat from its small parts up to the whole loop, against a fake server that
// answers from a script and keeps the requests it got. The loop tests run on a fake clock that the
// sleeper moves forward, so 300 s periods pass without waiting, and a counting keep_running ends
// them after a fixed number of beats. Tests that use the server script its replies first, run the
// exchange or loop, then read back requests, sleeps or log lines. In the acknowledgement test the
// handler and the loop share one list of recent ids, which carries the outcomes of one beat into
// the next.
long seconds_since(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(t - start).count());
}

// A late tick fires once and at once, then the ticker returns to multiples of 300 s from its
// start. The 700 s pass ends at 1000, so the ticks due at 600 and 900 collapse into the one at
// 1000, and the next is 1200, not 1300.
TEST(Ticker, FirstTickAtOnceMissedTicksSkippedOntoTheGrid) {
  FakeClock clock;
  FakeSleeper sleeper(&clock);
  const auto start = clock.steady();
  Ticker ticker(300s, clock, sleeper);
  std::vector<long> ticks;
  // How long each pass after a tick takes.
  for (auto pass : {10s, 700s, 10s, 10s, 600s, 0s}) {
    ticks.push_back(seconds_since(start, ticker.tick()));
    clock.advance(pass);
  }
  ticks.push_back(seconds_since(start, ticker.tick()));
  // 1500 + 600 = 2100 is itself on the grid: due at once, then 2400.
  EXPECT_EQ(ticks, (std::vector<long>{0, 300, 1000, 1200, 1500, 2100, 2400}));
  // The passes add up to only 1330 s. The other 1070 s are the ticker's sleeps (290 + 190 + 290 +
  // 300), so this also shows that the last tick waited for its time.
  EXPECT_EQ(seconds_since(start, clock.steady()), 2400);
}

// Whole seconds drop the fraction, other values above a second keep it, and values below a second
// are given in milliseconds.
TEST(Heartbeat, DurationText) {
  EXPECT_EQ(duration_text(300s), "300s");
  EXPECT_EQ(duration_text(1500ms), "1.5s");
  EXPECT_EQ(duration_text(200ms), "200ms");
}

TEST(HeartbeatRequest, KeysInOrderEmptyListsLeftOut) {
  HeartbeatRequest r{1700000000123, "0.2.1", {}, {}};
  EXPECT_EQ(r.to_json(), R"({"ts":1700000000123,"version":"0.2.1"})");
  r.acked_command_ids = {"B", "C"};
  EXPECT_EQ(r.to_json(), R"({"ts":1700000000123,"version":"0.2.1","acked_command_ids":["B","C"]})");
  r.available_printers = {"사무실 HP", "DS620"};
  EXPECT_EQ(r.to_json(),
            R"({"ts":1700000000123,"version":"0.2.1","acked_command_ids":["B","C"],"available_printers":["사무실 HP","DS620"]})");
  // With only the second list filled, the key must follow version directly, with no stray comma or
  // empty array left by the first.
  r.acked_command_ids.clear();
  EXPECT_EQ(r.to_json(), R"({"ts":1700000000123,"version":"0.2.1","available_printers":["사무실 HP","DS620"]})");
  // The debug text, unlike the JSON, still shows an empty list as [].
  EXPECT_EQ(r.debug_text(),
            R"(HeartbeatRequest { ts: 1700000000123, version: "0.2.1", acked_command_ids: [], available_printers: ["사무실 HP", "DS620"] })");
}

TEST(HeartbeatResponse, StrictReading) {
  struct Case {
    std::string body;
    bool readable;
  };
  // Readable says nothing about success: a reply with success false parses, one without the key
  // does not. Null passes for server_time and settings_version but not for instructions. Unknown
  // keys are ignored, a repeated one is refused, and settings_version spans the whole unsigned
  // 64-bit range, so its largest value passes while -1 and 1.5 fail.
  const std::vector<Case> cases = {
      {R"({"success":true})", true},
      {R"({"success":false,"instructions":[{"command_id":"a","type":"noop"}]})", true},
      {R"({"success":true,"server_time":null,"settings_version":null,"other":{"x":[1]}})", true},
      {R"({"success":true,"server_time":"2024-01-01T00:00:00Z","settings_version":18446744073709551615})", true},
      {R"({"success":true,"instructions":[{"command_id":"a","type":"t","payload":{"k":[1,2]},"extra":1}]})", true},
      {"not json", false},
      {"", false},
      {R"({"instructions":[]})", false},
      {R"({"success":"true"})", false},
      {R"({"success":true,"instructions":null})", false},
      {R"({"success":true,"server_time":5})", false},
      {R"({"success":true,"settings_version":-1})", false},
      {R"({"success":true,"settings_version":1.5})", false},
      {R"({"success":true,"instructions":[{"type":"noop"}]})", false},
      {R"({"success":true,"instructions":[{"command_id":"a"}]})", false},
      {R"({"success":true,"instructions":[{"command_id":"a","type":"noop","payload":}]})", false},
      {R"({"success":true,"success":true})", false},
      {R"({"success":true} trailing)", false},
      {R"([true])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(HeartbeatResponse::parse(c.body).has_value(), c.readable);
  }
  auto r = HeartbeatResponse::parse(
      R"({"success":false,"settings_version":9,"instructions":[{"command_id":"a","type":"t"},{"command_id":"b","type":"u","payload":{ "k" : [1, 2] }}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->settings_version, 9u);
  // Stops the test here on a wrong count, since the next lines index both entries.
  ASSERT_EQ(r->instructions.size(), 2u);
  // An instruction without a payload gets the text "null", so handlers find JSON text in either
  // case.
  EXPECT_EQ(r->instructions[0], (Instruction{"a", "t", "null"}));
  // The payload is kept as the exact bytes of the reply, inner spaces included, not written out
  // again from parsed values.
  EXPECT_EQ(r->instructions[1], (Instruction{"b", "u", R"({ "k" : [1, 2] })"}));
}

// GoogleTest builds a new fixture for each test, so scripts, request counts and recent ids do not
// leak from one test into another.
class HeartbeatExchange : public ::testing::Test {
 protected:
  HeartbeatConfig config() const { return {server.base_url(), "LV0123", "0.2.1"}; }
  std::string path() const { return FakePushPrintServer::heartbeat_path("LV0123"); }

  FakePushPrintServer server;
  http::Client client;
  RecentAckIds recent;
  // An empty list keeps available_printers out of the request body.
  std::function<std::vector<std::string>()> no_printers = [] { return std::vector<std::string>{}; };
};

TEST_F(HeartbeatExchange, FailuresCarryThePartsTexts) {
  // The replies are used up in this order, one per send, and the loop below expects their errors
  // in the same order. The last two have status 200 and still fail, because the body cannot be
  // read as a heartbeat reply.
  server.script("POST", path(),
                {Reply::text(503, "busy"), Reply::json(200, "<html>"), Reply::json(200, R"({"success":true,"instructions":null})")});
  for (std::string expected : {"heartbeat HTTP 503 Service Unavailable — busy", "heartbeat 응답 JSON 파싱 실패",
                               "heartbeat 응답 JSON 파싱 실패"}) {
    auto r = send_heartbeat(client, config(), recent, no_printers);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), expected);
  }
  // The base address ends in two slashes, and the expected error shows the joined URL with just
  // one before "api".
  HeartbeatConfig closed{"http://127.0.0.1:1//", "LV0123", "0.2.1"};
  auto r = send_heartbeat(client, closed, recent, no_printers);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "heartbeat HTTP 송신 실패: http://127.0.0.1:1/api/device/LV0123/heartbeat");
}

TEST_F(HeartbeatExchange, LateReplyIsATransportFailure) {
  Reply late = FakePushPrintServer::heartbeat();
  // The delay is ten times the 200 ms limit passed below, so the send gives up long before the
  // reply comes. Its error text has the same form as that of a refused connection.
  late.delay = 2s;
  server.script("POST", path(), {late});
  auto r = send_heartbeat(client, config(), recent, no_printers, Clock::system(), 200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "heartbeat HTTP 송신 실패: " + server.base_url() + path());
}

// Records the instructions handed over, in order.
struct RecordingHeartbeatHandler : HeartbeatHandler {
  std::vector<std::string> handled;
  std::vector<uint64_t> versions;
  void handle_instruction(const Instruction& i) override { handled.push_back(i.command_id); }
  void on_settings_version_changed(uint64_t v) override { versions.push_back(v); }
};

// The first reply mixes restarts with other instructions. B and D are handled first and the
// restarts A and C after them, each group in the order of the reply, so a restart cannot cut off
// work that came with it.
TEST_F(HeartbeatExchange, LoopHandlesRestartsLastAndFollowsTheSettingsVersion) {
  using P = FakePushPrintServer;
  // The settings version goes 5, 5, absent, failed request, 4. Only the first and last count as
  // changes: a missing version or a failed beat leaves the remembered 5 alone, and a lower number
  // is a change like any other.
  server.script("POST", path(),
                {P::heartbeat("[" + P::instruction("A", "restart", R"({"target":"display"})") + "," +
                              P::instruction("B", "noop") + "," +
                              P::instruction("C", "restart") + "," +
                              P::instruction("D", "set_printer", R"({"printer_name":"P"})") + "]",
                              5),
                 P::heartbeat("[]", 5), Reply::json(200, R"({"success":true})"), Reply::text(503, "busy"),
                 P::heartbeat("[]", 4)});
  FakeClock clock;
  FakeSleeper sleeper(&clock);
  RecordingHeartbeatHandler handler;
  int ticks = 0;
  HeartbeatOptions options;
  options.clock = &clock;
  options.sleeper = &sleeper;
  options.list_printers = no_printers;
  // Asked before each beat, including its wait: true five times, then false. That gives five
  // requests but four sleeps, as the first beat goes out at once and the sixth question ends the
  // loop before another sleep.
  options.keep_running = [&] { return ticks++ < 5; };
  auto shared_recent = std::make_shared<RecentAckIds>();
  log::Capture capture;
  log::set_filter("debug");

  run_heartbeat_loop(client, config(), shared_recent, handler, options);
  // The filter is not part of the capture, so it is put back by hand for the tests that run after
  // this one.
  log::set_filter("info");

  EXPECT_EQ(handler.handled, (std::vector<std::string>{"B", "D", "A", "C"}));
  EXPECT_EQ(handler.versions, (std::vector<uint64_t>{5, 4}));
  EXPECT_EQ(server.count("POST", path()), 5u);
  // Five heartbeats on the 300 s grid.
  EXPECT_EQ(sleeper.sleeps(), (std::vector<std::chrono::milliseconds>{300s, 300s, 300s, 300s}));

  std::vector<std::string> lines;
  for (const auto& r : capture.records()) {
    // The line for each POST is left out, so the list below holds just the loop's own decisions.
    if (r.target == kHeartbeatLog && !r.message.starts_with("heartbeat POST")) lines.push_back(r.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "heartbeat 루프 시작 — 주기 300s, server=" + server.base_url() + ", device=LV0123",
                       "heartbeat: 4 instruction(s) received",
                       "settings_version 변경: None → 5",
                       "heartbeat OK — no instructions, settings_version=Some(5)",
                       "heartbeat OK — no instructions, settings_version=None",
                       "heartbeat 실패 (무시, 다음 주기 재시도): heartbeat HTTP 503 Service Unavailable — busy",
                       "heartbeat OK — no instructions, settings_version=Some(4)",
                       "settings_version 변경: Some(5) → 4",
                   }));
}

TEST_F(HeartbeatExchange, AdminHandlerAcknowledgesEveryOutcomeAndTheNextHeartbeatCarriesTheIds) {
  using P = FakePushPrintServer;
  server.script("POST", path(),
                {P::heartbeat("[" + P::instruction("A", "restart", R"({"target":"display"})") + "," +
                              P::instruction("B", "noop") + "," +
                              P::instruction("D", "restart", R"({"target":"machine"})") + "," +
                              P::instruction("C", "set_printer", R"({"printer_name":"P"})") + "]"),
                 P::heartbeat()});
  server.script("POST", P::ack_path("LV0123"), {Reply::json(200, "{}")});
  std::vector<std::string> selected;
  // The empty CommandResult stands for success: the acknowledgement of C below reads "applied" and
  // has no details.
  auto commands = std::make_shared<AdminCommandHandler>([&](const std::string& name) -> CommandResult {
    selected.push_back(name);
    return {};
  });
  // The same object must go to the handler, which adds the acknowledged ids, and to the loop,
  // which sends them. With two separate lists the second beat would report none.
  auto shared_recent = std::make_shared<RecentAckIds>();
  // One clock serves both handler and loop. It moves only when the loop sleeps, so all four
  // acknowledgements carry the time of the first beat.
  FakeClock clock;
  FakeSleeper sleeper(&clock);
  // Acknowledgements run in place here, so the next heartbeat sees them all.
  AdminHeartbeatHandler handler(server.base_url(), "LV0123", commands, client, shared_recent,
                                [](std::function<void()> task) { task(); }, clock);
  int ticks = 0;
  HeartbeatOptions options;
  options.clock = &clock;
  options.sleeper = &sleeper;
  options.list_printers = [] { return std::vector<std::string>{"Q1", "Q2"}; };
  options.keep_running = [&] { return ticks++ < 2; };
  log::Capture capture;

  run_heartbeat_loop(client, config(), shared_recent, handler, options);

  EXPECT_EQ(selected, std::vector<std::string>{"P"});
  auto acks = server.requests("POST", P::ack_path("LV0123"));
  ASSERT_EQ(acks.size(), 4u);
  const std::string ts = "1700000000000";
  EXPECT_EQ(acks[0].body, R"({"command_id":"B","status":"applied","ts":)" + ts + "}");
  EXPECT_EQ(acks[1].body, R"({"command_id":"C","status":"applied","ts":)" + ts + "}");
  // A command that cannot be carried out is still acknowledged, as failed and with the reason in
  // details, so the server gets an answer for each id.
  EXPECT_EQ(acks[2].body, R"({"command_id":"A","status":"failed","details":"admin 서비스에서 restart 미지원","ts":)" + ts + "}");
  EXPECT_EQ(acks[3].body,
            R"({"command_id":"D","status":"failed","details":"target=machine 은 Phase 4 (UAC 권한 분리) 까지 미지원","ts":)" +
                ts + "}");

  auto beats = server.requests("POST", path());
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_EQ(beats[0].header("content-type"), "application/json");
  // Nothing is acknowledged before the first beat, so it has no acked_command_ids. The second goes
  // out 300000 ms later and lists the ids in the order they were handled, failed ones included.
  EXPECT_EQ(beats[0].body, R"({"ts":1700000000000,"version":"0.2.1","available_printers":["Q1","Q2"]})");
  EXPECT_EQ(beats[1].body,
            R"({"ts":1700000300000,"version":"0.2.1","acked_command_ids":["B","C","A","D"],"available_printers":["Q1","Q2"]})");

  std::vector<std::string> admin_lines;
  for (const auto& r : capture.records()) {
    if (r.target == kAdminLog) admin_lines.push_back(r.message);
  }
  EXPECT_EQ(admin_lines, (std::vector<std::string>{
                             "handling instruction: type=noop command_id=B",
                             "command_ack sent: B applied",
                             "handling instruction: type=set_printer command_id=C",
                             "selected_printer updated: \"P\"",
                             "command_ack sent: C applied",
                             "handling instruction: type=restart command_id=A",
                             "command_ack sent: A failed",
                             "handling instruction: type=restart command_id=D",
                             "command_ack sent: D failed",
                         }));
}

// An empty device id is refused before a thread starts: the result tests false and one log line
// tells why.
TEST(StartHeartbeatThread, EmptyDeviceIdStartsNothing) {
  log::Capture capture;
  PushPrintConfig push;
  push.device_id = "";
  EXPECT_FALSE(start_heartbeat_thread(push, {}));
  EXPECT_TRUE(capture.contains("[Admin] push_print.device_id 가 비어있음 — heartbeat 루프 미실행"));
}

}  // namespace
}  // namespace lumivista::server_sync
