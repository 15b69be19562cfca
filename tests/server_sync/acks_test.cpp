// Command acknowledgements: the record's exact bytes, the address, the three
// outcomes of the post and the list of recently acknowledged ids.
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "fakes/fake_push_print_server.hpp"
#include "server_sync/acks.hpp"

namespace lumivista::server_sync {
namespace {

using namespace std::chrono_literals;

// Recording an id that is already held moves it to the newest end without pushing another out: C
// leaves its place between B and D and lands after F. A new id beyond five drops the oldest, so G
// pushes out B. Recording the newest id again changes nothing.
TEST(RecentAckIds, KeepsTheLastFiveOnceEach) {
  RecentAckIds ids;
  for (std::string id : {"A", "B", "C", "D", "E", "F"}) ids.record(id);
  EXPECT_EQ(ids.snapshot(), (std::vector<std::string>{"B", "C", "D", "E", "F"}));
  ids.record("C");
  EXPECT_EQ(ids.snapshot(), (std::vector<std::string>{"B", "D", "E", "F", "C"}));
  ids.record("C");
  EXPECT_EQ(ids.snapshot(), (std::vector<std::string>{"B", "D", "E", "F", "C"}));
  ids.record("G");
  EXPECT_EQ(ids.snapshot(), (std::vector<std::string>{"D", "E", "F", "C", "G"}));
}

// Sets the fields by hand to get combinations that the applied and failed helpers are not used for
// here, such as a settings version together with details.
CommandOutcome versioned(AckStatus status, std::optional<std::string> details, uint64_t version) {
  CommandOutcome o;
  o.status = status;
  o.details = std::move(details);
  o.applied_settings_version = version;
  return o;
}

TEST(CommandAck, BodyKeysInOrderAndOnlyWhenPresent) {
  // The wall time has microseconds so that the cut to milliseconds shows: 1700000000123456 becomes
  // 1700000000123 in the body.
  FakeClock clock(std::chrono::system_clock::time_point(1'700'000'000'123'456us));
  struct Case {
    CommandOutcome outcome;
    std::string body;
  };
  // The bodies are compared as text, so key order counts: command_id, status,
  // applied_settings_version, details, ts. An unset field is left out, not written as null; quotes
  // are escaped and Korean text stays as it is.
  const std::vector<Case> cases = {
      {CommandOutcome::applied(), R"({"command_id":"c-1","status":"applied","ts":1700000000123})"},
      {CommandOutcome::failed("admin 서비스에서 restart 미지원"),
       R"({"command_id":"c-1","status":"failed","details":"admin 서비스에서 restart 미지원","ts":1700000000123})"},
      {versioned(AckStatus::Applied, std::nullopt, 42), R"({"command_id":"c-1","status":"applied","applied_settings_version":42,"ts":1700000000123})"},
      {versioned(AckStatus::Restarting, "in 5 \"s\"", 3),
       R"({"command_id":"c-1","status":"restarting","applied_settings_version":3,"details":"in 5 \"s\"","ts":1700000000123})"},
  };
  for (const auto& c : cases) EXPECT_EQ(CommandAck::make("c-1", c.outcome, clock).to_json(), c.body);

  // Five seconds before 1970 would be -5000 milliseconds; the timestamp stops at 0 instead.
  clock.set_wall(std::chrono::system_clock::time_point(-5s));
  EXPECT_EQ(CommandAck::make("c-1", CommandOutcome::applied(), clock).ts, 0u);
}

// However many slashes end the base address, exactly one separates it from the route, and a path
// such as /base is kept in front. The slash inside "command/ack" is not escaped.
TEST(DeviceRouteUrl, TrailingSlashesGoAndAPathStays) {
  EXPECT_EQ(device_route_url("https://push.example", "LV1", "heartbeat"), "https://push.example/api/device/LV1/heartbeat");
  EXPECT_EQ(device_route_url("https://push.example///", "LV1", "command/ack"),
            "https://push.example/api/device/LV1/command/ack");
  EXPECT_EQ(device_route_url("https://push.example/base/", "LV1", "heartbeat"),
            "https://push.example/base/api/device/LV1/heartbeat");
}

TEST(SendCommandAck, EveryOutcomeIsLoggedAndRecorded) {
  test::FakePushPrintServer server;
  const std::string path = test::FakePushPrintServer::ack_path("LV9");
  // The replies are used in order, so A gets 200, B 404 and C 500.
  server.script("POST", path,
                {test::Reply::json(200, "{}"), test::Reply::text(404, "gone"), test::Reply::text(500, "oops")});
  http::Client client;
  auto recent = std::make_shared<RecentAckIds>();
  log::Capture capture;

  // The two extra slashes must vanish from the address, or this post would miss the scripted path
  // and the count of three below would fail.
  send_command_ack(CommandAck::make("A", CommandOutcome::applied()), server.base_url() + "//", "LV9", client, recent);
  send_command_ack(CommandAck::make("B", CommandOutcome::failed("x")), server.base_url(), "LV9", client, recent);
  send_command_ack(CommandAck::make("C", CommandOutcome::applied()), server.base_url(), "LV9", client, recent);
  // Nothing listens there, and an empty address forms no request at all.
  send_command_ack(CommandAck::make("D", CommandOutcome::applied()), "http://127.0.0.1:1", "LV9", client, recent);
  send_command_ack(CommandAck::make("E", CommandOutcome::applied()), "", "LV9", client, recent);

  auto posts = server.requests("POST", path);
  // Three posts for three reachable sends also shows that neither the 404 nor the 500 is retried.
  // D and E never reach this server.
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  EXPECT_TRUE(posts[0].body.starts_with(R"({"command_id":"A","status":"applied","ts":)")) << posts[0].body;
  // Failed sends are recorded as well as the successful one, in the order they were sent.
  EXPECT_EQ(recent->snapshot(), (std::vector<std::string>{"A", "B", "C", "D", "E"}));

  std::vector<std::string> lines;
  for (const auto& r : capture.records()) {
    // Filtering by target keeps log lines from other components out, so the count of five means
    // one line for each acknowledgement. The level is joined to the message so that one comparison
    // checks both.
    if (r.target == kCommandsLog) lines.push_back(std::string(log::level_name(r.level)) + " " + r.message);
  }
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "INFO ack 전송 OK: cmd=A status=Applied");
  EXPECT_EQ(lines[1], "WARN ack HTTP 실패 status=404 Not Found cmd=B (heartbeat backup 으로 복구 예정)");
  EXPECT_EQ(lines[2], "WARN ack HTTP 실패 status=500 Internal Server Error cmd=C (heartbeat backup 으로 복구 예정)");
  // Only the start and the end are compared, because the text between them carries the error's own
  // details.
  EXPECT_TRUE(lines[3].starts_with("WARN ack 전송 실패: cmd=D err=error sending request for url")) << lines[3];
  EXPECT_TRUE(lines[3].ends_with(" (heartbeat backup 으로 복구 예정)"));
  EXPECT_TRUE(lines[4].starts_with("WARN ack 전송 실패: cmd=E err=builder error")) << lines[4];
}

}  // namespace
}  // namespace lumivista::server_sync
