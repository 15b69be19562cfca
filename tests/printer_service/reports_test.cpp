/*
 * Drives the job status report sender over real HTTP against a fake push server, comparing the
 * request line and JSON body as exact strings. It also checks which job ids yield no URL at all,
 * and that a failed send leaves neither an exception nor a log record behind.
 */
#include <gtest/gtest.h>

#include "common/http_client.hpp"
#include "common/log.hpp"
#include "fakes/fake_push_print_server.hpp"
#include "printer/reports.hpp"

namespace lumivista {
namespace {

using std::chrono::milliseconds;

TEST(JobStatusReport, PathAndBodyAreExactlyAsTheServerExpects) {
  test::FakePushPrintServer server("");
  http::Client client;
  // An empty device_id still appears in the body as "", while a reason of nullopt drops its key
  // altogether. The base path is joined as given, so "/api/" yields "/api//print".
  struct Case {
    std::string base_path, job_id, device_id, status;
    std::optional<std::string> reason;
    std::string target, body;
  } cases[] = {
      {"/api", "J1", "dev-1", "completed", std::nullopt, "/api/print/job/J1/status",
       R"({"deviceId":"dev-1","printer_id":"p1","status":"completed"})"},
      {"/api/", "J1", "", "completed", std::nullopt, "/api//print/job/J1/status",
       R"({"deviceId":"","printer_id":"p1","status":"completed"})"},
      {"/api", "", "", "completed", std::nullopt, "/api/print/job//status",
       R"({"deviceId":"","printer_id":"p1","status":"completed"})"},
      {"", "J\"1", "기기", "aborted", "이미지 파일 읽기 실패: x", "/print/job/J%221/status",
       R"({"deviceId":"기기","printer_id":"p1","reason":"이미지 파일 읽기 실패: x","status":"aborted"})"},
      // An id from a file stays one segment: it cannot change the path or start a query.
      {"/api", "a/../b?c#d", "", "completed", std::nullopt, "/api/print/job/a%2F..%2Fb%3Fc%23d/status",
       R"({"deviceId":"","printer_id":"p1","status":"completed"})"},
      {"/api", "한 글", "", "completed", std::nullopt, "/api/print/job/%ED%95%9C%20%EA%B8%80/status",
       R"({"deviceId":"","printer_id":"p1","status":"completed"})"},
  };
  for (const auto& c : cases) {
    // The server outlives each case, so without this the count of one below would fail from the
    // second case on.
    server.clear_requests();
    send_job_status_report(client, server.base_url() + c.base_path, c.job_id, c.device_id, "p1", c.status, c.reason);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u) << c.job_id;
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, c.target);
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].body, c.body);
  }
}

// Escaping turns "a/../b" into one segment, but a lone ".." has no slash to escape and URL
// resolution would take it as a step up. Three dots have no such meaning and pass unchanged.
TEST(JobStatusReport, DotIdsAreNotSentSinceTheyWouldClimbThePath) {
  EXPECT_FALSE(job_status_url("http://h/api", "."));
  EXPECT_FALSE(job_status_url("http://h/api", ".."));
  EXPECT_EQ(job_status_url("http://h/api", "..."), "http://h/api/print/job/.../status");
}

TEST(JobStatusReport, FailuresAreSwallowedSilently) {
  test::FakePushPrintServer server;
  test::Reply slow = test::Reply::json(200, "{}");
  // The reply comes 2000 ms late against a client timeout of 100 ms, so the first send gives up
  // waiting.
  slow.delay = milliseconds(2000);
  server.reply_with(slow);
  http::ClientOptions options;
  options.timeout = milliseconds(100);
  http::Client client(options);
  log::Capture cap;
  send_job_status_report(client, server.server_url(), "J1", "", "p1", "completed");
  send_job_status_report(client, "not an address", "J1", "", "p1", "completed");
  send_job_status_report(client, "ftp://127.0.0.1/x", "J1", "", "p1", "completed");
  send_job_status_report(client, "http://127.0.0.1:1", "J1", "", "p1", "completed");
  // Just the timed-out send reached this server; the other three addresses fail before any request
  // gets to it.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(cap.records().empty());
}

}  // namespace
}  // namespace lumivista
